#include "protocol/ratchet.h"

#include <algorithm>

#include "crypto/crypto_prims.h"

namespace zivra {

static_assert(kRootLabel.size() == 9, "the root label is 9 bytes on the wire");

namespace {

const char kTooManySkipped[] = "too many skipped messages";

// u32 of the primitives, written in place.
void appendU32(Bytes& out, std::uint64_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::int64_t findSkipped(const SessionState& s, const Bytes& dhPub, std::int64_t n) {
  for (std::size_t i = 0; i < s.Skipped.size(); ++i) {
    if (s.Skipped[i].N == n && s.Skipped[i].DhPub == dhPub) return static_cast<std::int64_t>(i);
  }
  return -1;
}

}  // namespace

std::pair<Bytes, Bytes> kdfChain(const Bytes& chainKey) {
  static const Bytes kMessageKeyLabel{0x01};
  static const Bytes kChainKeyLabel{0x02};
  return {hmacSHA256(chainKey, kMessageKeyLabel), hmacSHA256(chainKey, kChainKeyLabel)};
}

std::pair<Bytes, Bytes> kdfRoot(const Bytes& rootKey, const Bytes& dhOut) {
  static const Bytes kLabel = bytesOf(kRootLabel);
  Bytes out = hkdf(dhOut, rootKey, kLabel, 64);
  Bytes chain(out.begin() + 32, out.end());
  out.resize(32);
  return {std::move(out), std::move(chain)};
}

Bytes aad(const Bytes& ratchetPub, std::int64_t n, std::int64_t pn) {
  // Only the low 32 bits of each counter are bound, as every peer does.
  Bytes out;
  out.reserve(1 + ratchetPub.size() + 8);
  out.push_back(0x01);
  out.insert(out.end(), ratchetPub.begin(), ratchetPub.end());
  appendU32(out, static_cast<std::uint64_t>(n));
  appendU32(out, static_cast<std::uint64_t>(pn));
  return out;
}

namespace {

// What both ends of a new session start from; each end then sets its own
// ratchet keys.
SessionState newSession(const Bytes& sharedSecret, std::string sessionID, std::string peerUID,
                        std::int64_t peerDevice, const Bytes& peerIdentityPub,
                        const Bytes& ownIdentityPriv, bool initiator) {
  SessionState s;
  s.RootKey = sharedSecret;
  s.PeerIdentityKey = peerIdentityPub;
  s.LocalIdentityPriv = ownIdentityPriv;
  s.SessionID = std::move(sessionID);
  s.PeerUID = std::move(peerUID);
  s.PeerDevice = peerDevice;
  s.IsInitiator = initiator;
  return s;
}

}  // namespace

SessionState initSender(const Bytes& sharedSecret, std::string sessionID, std::string peerUID,
                        std::int64_t peerDevice, const Bytes& peerIdentityPub,
                        const Bytes& peerSignedPreKey, const Bytes& ownIdentityPriv) {
  SessionState s = newSession(sharedSecret, std::move(sessionID), std::move(peerUID), peerDevice,
                              peerIdentityPub, ownIdentityPriv, true);
  s.DhSelfPriv = genPrivate();
  s.DhSelfPub = publicFromPrivate(s.DhSelfPriv);
  s.DhPeerPub = peerSignedPreKey;
  return s;
}

SessionState initReceiver(const Bytes& sharedSecret, std::string sessionID, std::string peerUID,
                          std::int64_t peerDevice, const Bytes& peerIdentityPub,
                          const Bytes& ownRatchetPriv, const Bytes& ownRatchetPub,
                          const Bytes& ownIdentityPriv) {
  SessionState s = newSession(sharedSecret, std::move(sessionID), std::move(peerUID), peerDevice,
                              peerIdentityPub, ownIdentityPriv, false);
  s.DhSelfPriv = ownRatchetPriv;
  s.DhSelfPub = ownRatchetPub;
  return s;
}

void dhRatchetSend(SessionState& s) {
  Bytes priv = genPrivate();
  const X25519Private ratchetKey(priv);
  // The peer key was agreed with before (in X3DH, or when its first message
  // came in), so a failure here is the program's own, not the peer's.
  auto [root, chain] = kdfRoot(s.RootKey, ratchetKey.dh(s.DhPeerPub));
  s.RootKey = std::move(root);
  s.SendChain = std::move(chain);
  s.DhSelfPub = ratchetKey.publicKey();
  s.DhSelfPriv = std::move(priv);
  s.PrevSendCount = s.SendCount;
  s.SendCount = 0;
}

Status dhRatchetRecv(SessionState& s, const Bytes& peerRatchetPub) {
  // The peer's key arrives in a message header: one of the wrong length or of
  // low order is the message's fault, reported like a failed decryption.
  Result<Bytes> shared = X25519Private(s.DhSelfPriv).agree(peerRatchetPub);
  if (!shared) return std::unexpected(shared.error());
  auto [root, chain] = kdfRoot(s.RootKey, *shared);
  s.RootKey = std::move(root);
  s.RecvChain = std::move(chain);
  s.DhPeerPub = peerRatchetPub;
  s.RecvCount = 0;
  // The sending half of the step waits for the next encryption, which sees
  // the empty chain and makes a fresh key pair then.
  s.SendChain.clear();
  return {};
}

Status skipMessageKeys(SessionState& s, std::int64_t until) {
  if (s.RecvChain.empty()) return {};
  // Counters come off the wire and out of a stored record: subtract without
  // overflow so a hostile N cannot turn into a small gap.
  if (static_cast<__int128>(until) - s.RecvCount > static_cast<__int128>(kMaxSkip)) {
    return fail(ErrorKind::Damaged, kTooManySkipped);
  }
  for (std::int64_t i = s.RecvCount; i < until; ++i) {
    auto [mk, next] = kdfChain(s.RecvChain);
    s.Skipped.push_back(SkippedKey{s.DhPeerPub, i, std::move(mk)});
    s.RecvChain = std::move(next);
  }
  if (s.Skipped.size() > kMaxSkip) {
    s.Skipped.erase(s.Skipped.begin(), s.Skipped.end() - static_cast<std::ptrdiff_t>(kMaxSkip));
  }
  s.RecvCount = std::max(s.RecvCount, until);
  return {};
}

namespace {

// Brings the receiving chain to message n of the peer key K: steps to K when
// it is new (keeping the old chain's keys up to PN), then skips to n.
Status advanceTo(SessionState& s, const Bytes& peerKey, std::int64_t n, std::int64_t pn) {
  if (peerKey == s.DhPeerPub) {
    if (s.RecvChain.empty()) {
      if (Status st = dhRatchetRecv(s, peerKey); !st) return st;
    }
  } else {
    // A new peer ratchet key closes the current receiving chain: keep the keys
    // of its messages still in flight, up to the length the peer reports.
    if (Status st = skipMessageKeys(s, pn); !st) return st;
    if (Status st = dhRatchetRecv(s, peerKey); !st) return st;
  }
  return skipMessageKeys(s, n);
}

}  // namespace

Result<Encrypted> ratchetEncrypt(const SessionState& session, const Bytes& plaintext) {
  SessionState s = session;
  if (s.SendChain.empty()) dhRatchetSend(s);
  auto [mk, next] = kdfChain(s.SendChain);
  RatchetHeader h{s.DhSelfPub, s.SendCount, s.PrevSendCount};
  auto sealed = aesSeal(mk, plaintext, aad(h.DhPub, h.N, h.PN));
  if (!sealed) return std::unexpected(sealed.error());
  s.SendChain = std::move(next);
  s.SendCount += 1;
  return Encrypted{std::move(s), std::move(h), std::move(*sealed)};
}

Result<Decrypted> ratchetDecrypt(const SessionState& session, const Bytes& headerKey, std::int64_t n,
                                 std::int64_t pn, const Bytes& sealed) {
  const Bytes ad = aad(headerKey, n, pn);

  if (std::int64_t i = findSkipped(session, headerKey, n); i >= 0) {
    auto plain = aesOpen(session.Skipped[static_cast<std::size_t>(i)].Key, sealed, ad);
    if (!plain) return std::unexpected(plain.error());
    SessionState s = session;
    s.Skipped.erase(s.Skipped.begin() + i);
    return Decrypted{std::move(s), std::move(*plain)};
  }

  SessionState s = session;
  if (Status st = advanceTo(s, headerKey, n, pn); !st) return std::unexpected(st.error());
  auto [mk, next] = kdfChain(s.RecvChain);
  auto plain = aesOpen(mk, sealed, ad);
  if (!plain) return std::unexpected(plain.error());
  s.RecvChain = std::move(next);
  s.RecvCount += 1;
  return Decrypted{std::move(s), std::move(*plain)};
}

}  // namespace zivra
