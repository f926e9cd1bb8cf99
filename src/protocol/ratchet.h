// One Double Ratchet session with one peer device, and its JSON form as the
// vault stores it. Key material is kept as URL-safe unpadded base64 text, the
// form the session's JSON carries.
//
// Commit rule: ratchetEncrypt and ratchetDecrypt work on their own copy and
// hand back the updated session only on success; a failure leaves the
// caller's session exactly as it was. The operations take no locks; callers
// serialise access to a session (the Messenger does so under its lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra {

inline constexpr std::size_t kMaxSkip = 1000;

// The HKDF info of every root step. Every client of the same server uses
// exactly these 9 bytes.
inline constexpr std::string_view kRootLabel = "ZivraRoot";

struct SkippedKey {
  std::string DhPub;  // the peer ratchet key of its chain, as DhPeerPub held it
  std::int64_t N = 0;
  std::string Key;  // toB64 of the 32-byte message key
  bool operator==(const SkippedKey&) const = default;
};

struct SessionState {
  std::string SessionID;
  std::string PeerUID;
  std::int64_t PeerDevice = 0;
  std::string PeerIdentityKey;
  std::string LocalIdentityPriv;
  std::string DhSelfPriv;
  std::string DhSelfPub;
  std::string DhPeerPub;
  std::string RootKey;
  std::string SendChain;
  std::string RecvChain;
  std::int64_t SendCount = 0;
  std::int64_t RecvCount = 0;
  std::int64_t PrevSendCount = 0;
  std::vector<SkippedKey> Skipped;
  std::int64_t CreatedAt = 0;
  bool IsInitiator = false;
  std::string PendingEphemeral;  // left out of the JSON when empty
  std::int64_t PendingOTKID = 0;  // left out of the JSON when 0
  bool operator==(const SessionState&) const = default;
};

struct RatchetHeader {
  Bytes DhPub;
  std::int64_t N = 0;
  std::int64_t PN = 0;
  bool operator==(const RatchetHeader&) const = default;
};

// The session's JSON object, members in their fixed order.
nlohmann::ordered_json sessionToJSON(const SessionState& s);
// Lenient reading: missing members empty or 0, "skipped" null or [];
// a member of the wrong JSON type is an error.
Result<SessionState> sessionFromJSON(const nlohmann::ordered_json& j);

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
void dhRatchetRecv(SessionState& s, const Bytes& peerRatchetPub);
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
