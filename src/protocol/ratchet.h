// One Double Ratchet session with one peer device. A live session holds its
// keys as bytes; its stored form is the vault's business (vault_json.h).
//
// Commit rule: ratchetEncrypt and ratchetDecrypt work on their own copy and
// hand back the updated session only on success; a failure leaves the
// caller's session exactly as it was. A peer ratchet key of the wrong length
// or of low order is such a failure, an error like any other. The operations
// take no locks; callers serialise access to a session (the Messenger does so
// under its lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra {

inline constexpr std::size_t kMaxSkip = 1000;

// The HKDF info of every root step. Every client of the same server uses
// exactly these 9 bytes.
inline constexpr std::string_view kRootLabel = "ZivraRoot";

struct SkippedKey {
  Bytes DhPub;  // the peer ratchet key of its chain
  std::int64_t N = 0;
  Bytes Key;  // the 32-byte message key
  bool operator==(const SkippedKey&) const = default;
};

// An empty key means "none yet": no peer ratchet key before the first
// message arrives, no sending chain until the next encryption steps the
// ratchet, no receiving chain until a message of the peer's key arrives.
struct SessionState {
  std::string SessionID;
  std::string PeerUID;
  std::int64_t PeerDevice = 0;
  Bytes PeerIdentityKey;
  Bytes LocalIdentityPriv;
  Bytes DhSelfPriv;
  Bytes DhSelfPub;
  Bytes DhPeerPub;
  Bytes RootKey;
  Bytes SendChain;
  Bytes RecvChain;
  std::int64_t SendCount = 0;
  std::int64_t RecvCount = 0;
  std::int64_t PrevSendCount = 0;
  std::vector<SkippedKey> Skipped;
  std::int64_t CreatedAt = 0;
  bool IsInitiator = false;
  // Until the session's first envelope goes out: the X3DH values it carries.
  Bytes PendingEphemeral;
  std::int64_t PendingOTKID = 0;
  bool operator==(const SessionState&) const = default;
};

struct RatchetHeader {
  Bytes DhPub;
  std::int64_t N = 0;
  std::int64_t PN = 0;
  bool operator==(const RatchetHeader&) const = default;
};

std::pair<Bytes, Bytes> kdfChain(const Bytes& chainKey);             // message key, next chain key
std::pair<Bytes, Bytes> kdfRoot(const Bytes& rootKey, const Bytes& dhOut);  // root key, chain key
Bytes aad(const Bytes& ratchetPub, std::int64_t n, std::int64_t pn);

SessionState initSender(const Bytes& sharedSecret, std::string sessionID, std::string peerUID,
                        std::int64_t peerDevice, const Bytes& peerIdentityPub,
                        const Bytes& peerSignedPreKey, const Bytes& ownIdentityPriv);
SessionState initReceiver(const Bytes& sharedSecret, std::string sessionID, std::string peerUID,
                          std::int64_t peerDevice, const Bytes& peerIdentityPub,
                          const Bytes& ownRatchetPriv, const Bytes& ownRatchetPub,
                          const Bytes& ownIdentityPriv);

void dhRatchetSend(SessionState& s);
Status dhRatchetRecv(SessionState& s, const Bytes& peerRatchetPub);
Status skipMessageKeys(SessionState& s, std::int64_t until);

struct Encrypted {
  SessionState session;
  RatchetHeader header;
  Bytes sealed;
};
Result<Encrypted> ratchetEncrypt(const SessionState& s, const Bytes& plaintext);

struct Decrypted {
  SessionState session;
  Bytes plaintext;
};
Result<Decrypted> ratchetDecrypt(const SessionState& s, const Bytes& headerKey, std::int64_t n,
                                 std::int64_t pn, const Bytes& sealed);

}  // namespace zivra
