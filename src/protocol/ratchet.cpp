#include "protocol/ratchet.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "core/json_text.h"

namespace zivra {

static_assert(kRootLabel.size() == 9, "the root label is 9 bytes on the wire");

namespace {

using nlohmann::ordered_json;

// --- Reading the stored form -------------------------------------------------
// A session written by an older or another build may lack members or carry
// null; both read as empty. A member of the wrong JSON type means the record is
// not a session at all, and that is reported.

Error typeError(const members::Mismatch& m) {
  using members::Want;
  const char* want = m.want == Want::Text      ? "a string"
                     : m.want == Want::Boolean ? "a boolean"
                     : m.want == Want::List    ? "a list"
                     : m.want == Want::Record  ? "a list of objects"
                                               : "a 64-bit integer";
  return Error{"json: session member \"" + m.member + "\" is not " + want, 0, ErrorKind::Damaged};
}

using Reader = members::Reader<ordered_json>;

void readSkipped(Reader& r, const ordered_json& obj, std::vector<SkippedKey>& out) {
  const ordered_json* list = r.list(obj, "skipped");
  if (!list) return;
  for (const auto& entry : *list) {
    SkippedKey k;
    if (r.isRecord(entry, "skipped")) {
      r.text(entry, "dh_pub", k.DhPub);
      r.integer(entry, "n", k.N);
      r.text(entry, "key", k.Key);
    }
    out.push_back(std::move(k));
  }
}

// --- Small steps of the ratchet ----------------------------------------------

const char kTooManySkipped[] = "too many skipped messages";

// u32 of the primitives, written in place.
void appendU32(Bytes& out, std::uint64_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::int64_t findSkipped(const SessionState& s, const std::string& dhPub, std::int64_t n) {
  for (std::size_t i = 0; i < s.Skipped.size(); ++i) {
    if (s.Skipped[i].DhPub == dhPub && s.Skipped[i].N == n) return static_cast<std::int64_t>(i);
  }
  return -1;
}

}  // namespace

ordered_json sessionToJSON(const SessionState& s) {
  ordered_json j = ordered_json::object();
  j["session_id"] = s.SessionID;
  j["peer_uid"] = s.PeerUID;
  j["peer_device"] = s.PeerDevice;
  j["peer_identity_key"] = s.PeerIdentityKey;
  j["local_identity_priv"] = s.LocalIdentityPriv;
  j["dh_self_priv"] = s.DhSelfPriv;
  j["dh_self_pub"] = s.DhSelfPub;
  j["dh_peer_pub"] = s.DhPeerPub;
  j["root_key"] = s.RootKey;
  j["send_chain"] = s.SendChain;
  j["recv_chain"] = s.RecvChain;
  j["send_count"] = s.SendCount;
  j["recv_count"] = s.RecvCount;
  j["prev_send_count"] = s.PrevSendCount;
  ordered_json skipped = ordered_json::array();
  for (const auto& k : s.Skipped) {
    ordered_json e = ordered_json::object();
    e["dh_pub"] = k.DhPub;
    e["n"] = k.N;
    e["key"] = k.Key;
    skipped.push_back(std::move(e));
  }
  j["skipped"] = std::move(skipped);
  j["created_at"] = s.CreatedAt;
  j["is_initiator"] = s.IsInitiator;
  if (!s.PendingEphemeral.empty()) j["pending_ephemeral"] = s.PendingEphemeral;
  if (s.PendingOTKID != 0) j["pending_otk_id"] = s.PendingOTKID;
  return j;
}

Result<SessionState> sessionFromJSON(const ordered_json& j) {
  SessionState s;
  if (j.is_null()) return s;
  if (!j.is_object()) return fail(ErrorKind::Damaged, "json: a session must be an object");
  Reader r(typeError);
  r.text(j, "session_id", s.SessionID);
  r.text(j, "peer_uid", s.PeerUID);
  r.integer(j, "peer_device", s.PeerDevice);
  r.text(j, "peer_identity_key", s.PeerIdentityKey);
  r.text(j, "local_identity_priv", s.LocalIdentityPriv);
  r.text(j, "dh_self_priv", s.DhSelfPriv);
  r.text(j, "dh_self_pub", s.DhSelfPub);
  r.text(j, "dh_peer_pub", s.DhPeerPub);
  r.text(j, "root_key", s.RootKey);
  r.text(j, "send_chain", s.SendChain);
  r.text(j, "recv_chain", s.RecvChain);
  r.integer(j, "send_count", s.SendCount);
  r.integer(j, "recv_count", s.RecvCount);
  r.integer(j, "prev_send_count", s.PrevSendCount);
  readSkipped(r, j, s.Skipped);
  r.integer(j, "created_at", s.CreatedAt);
  r.boolean(j, "is_initiator", s.IsInitiator);
  r.text(j, "pending_ephemeral", s.PendingEphemeral);
  r.integer(j, "pending_otk_id", s.PendingOTKID);
  if (!r.ok()) return std::unexpected(r.status().error());
  return s;
}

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
  s.RootKey = toB64(sharedSecret);
  s.PeerIdentityKey = toB64(peerIdentityPub);
  s.LocalIdentityPriv = toB64(ownIdentityPriv);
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
  Bytes priv = genPrivate();
  s.DhSelfPriv = toB64(priv);
  s.DhSelfPub = toB64(publicFromPrivate(priv));
  s.DhPeerPub = toB64(peerSignedPreKey);
  return s;
}

SessionState initReceiver(const Bytes& sharedSecret, std::string sessionID, std::string peerUID,
                          std::int64_t peerDevice, const Bytes& peerIdentityPub,
                          const Bytes& ownRatchetPriv, const Bytes& ownRatchetPub,
                          const Bytes& ownIdentityPriv) {
  SessionState s = newSession(sharedSecret, std::move(sessionID), std::move(peerUID), peerDevice,
                              peerIdentityPub, ownIdentityPriv, false);
  s.DhSelfPriv = toB64(ownRatchetPriv);
  s.DhSelfPub = toB64(ownRatchetPub);
  return s;
}

// --- Steps on decoded keys --------------------------------------------------
// The session holds its keys as text. One message decodes each key it needs
// once, works on the bytes, and writes text back once, into the copy it hands
// back; the public steps below wrap these for callers that work step by step.

namespace {

// A fresh sending step. The session's texts are updated except SendChain,
// whose new key is returned with the new ratchet public key for the header.
struct SendStep {
  Bytes chain;
  Bytes ratchetPub;
};

SendStep stepSend(SessionState& s) {
  Bytes priv = genPrivate();
  const X25519Private ratchetKey(priv);
  auto [root, chain] = kdfRoot(mustB64(s.RootKey), ratchetKey.dh(mustB64(s.DhPeerPub)));
  Bytes pub = ratchetKey.publicKey();
  s.RootKey = toB64(root);
  s.DhSelfPriv = toB64(priv);
  s.DhSelfPub = toB64(pub);
  s.PrevSendCount = s.SendCount;
  s.SendCount = 0;
  return {std::move(chain), std::move(pub)};
}

// A receiving step to the peer key K, given also as its text. The session's
// texts are updated except RecvChain, whose new key is returned.
Bytes stepRecv(SessionState& s, const Bytes& peerRatchetPub, const std::string& peerRatchetPubText) {
  auto [root, chain] = kdfRoot(mustB64(s.RootKey), dh(mustB64(s.DhSelfPriv), peerRatchetPub));
  s.RootKey = toB64(root);
  s.DhPeerPub = peerRatchetPubText;
  s.RecvCount = 0;
  // The sending half of the step waits for the next encryption, which sees
  // the empty chain and makes a fresh key pair then.
  s.SendChain.clear();
  return std::move(chain);
}

// The receiving chain key while a message is worked on; none while the
// session has no receiving chain (its text is empty).
using RecvChainKey = std::optional<Bytes>;

RecvChainKey decodeRecvChain(const SessionState& s) {
  if (s.RecvChain.empty()) return std::nullopt;
  return mustB64(s.RecvChain);
}

Status skipKeys(SessionState& s, RecvChainKey& chain, std::int64_t until) {
  if (!chain) return {};
  // Counters come off the wire and out of a stored record: subtract without
  // overflow so a hostile N cannot turn into a small gap.
  if (static_cast<__int128>(until) - s.RecvCount > static_cast<__int128>(kMaxSkip)) {
    return fail(ErrorKind::Damaged, kTooManySkipped);
  }
  for (std::int64_t i = s.RecvCount; i < until; ++i) {
    auto [mk, next] = kdfChain(*chain);
    s.Skipped.push_back(SkippedKey{s.DhPeerPub, i, toB64(mk)});
    *chain = std::move(next);
  }
  if (s.Skipped.size() > kMaxSkip) {
    s.Skipped.erase(s.Skipped.begin(), s.Skipped.end() - static_cast<std::ptrdiff_t>(kMaxSkip));
  }
  s.RecvCount = std::max(s.RecvCount, until);
  return {};
}

// Brings the receiving chain to message n of the peer key K: steps to K when
// it is new (keeping the old chain's keys up to PN), then skips to n.
Status advanceTo(SessionState& s, RecvChainKey& chain, const Bytes& peerKey, const std::string& peerKeyText,
                 std::int64_t n, std::int64_t pn) {
  if (peerKeyText == s.DhPeerPub) {
    if (!chain) chain = stepRecv(s, peerKey, peerKeyText);
  } else {
    // A new peer ratchet key closes the current receiving chain: keep the keys
    // of its messages still in flight, up to the length the peer reports.
    if (Status st = skipKeys(s, chain, pn); !st) return st;
    chain = stepRecv(s, peerKey, peerKeyText);
  }
  return skipKeys(s, chain, n);
}

}  // namespace

void dhRatchetSend(SessionState& s) {
  SendStep step = stepSend(s);
  s.SendChain = toB64(step.chain);
}

void dhRatchetRecv(SessionState& s, const Bytes& peerRatchetPub) {
  s.RecvChain = toB64(stepRecv(s, peerRatchetPub, toB64(peerRatchetPub)));
}

Status skipMessageKeys(SessionState& s, std::int64_t until) {
  RecvChainKey chain = decodeRecvChain(s);
  if (Status st = skipKeys(s, chain, until); !st) return st;
  if (chain) s.RecvChain = toB64(*chain);
  return {};
}

Result<Encrypted> ratchetEncrypt(const SessionState& session, const Bytes& plaintext) {
  SessionState s = session;
  SendStep keys = s.SendChain.empty() ? stepSend(s) : SendStep{mustB64(s.SendChain), mustB64(s.DhSelfPub)};
  auto [mk, next] = kdfChain(keys.chain);
  RatchetHeader h{std::move(keys.ratchetPub), s.SendCount, s.PrevSendCount};
  auto sealed = aesSeal(mk, plaintext, aad(h.DhPub, h.N, h.PN));
  if (!sealed) return std::unexpected(sealed.error());
  s.SendChain = toB64(next);
  s.SendCount += 1;
  return Encrypted{std::move(s), std::move(h), std::move(*sealed)};
}

Result<Decrypted> ratchetDecrypt(const SessionState& session, const Bytes& headerKey, std::int64_t n,
                                 std::int64_t pn, const Bytes& sealed) {
  const std::string k = toB64(headerKey);
  const Bytes ad = aad(headerKey, n, pn);

  if (std::int64_t i = findSkipped(session, k, n); i >= 0) {
    auto plain = aesOpen(mustB64(session.Skipped[static_cast<std::size_t>(i)].Key), sealed, ad);
    if (!plain) return std::unexpected(plain.error());
    SessionState s = session;
    s.Skipped.erase(s.Skipped.begin() + i);
    return Decrypted{std::move(s), std::move(*plain)};
  }

  SessionState s = session;
  RecvChainKey chain = decodeRecvChain(s);
  if (Status st = advanceTo(s, chain, headerKey, k, n, pn); !st) return std::unexpected(st.error());
  auto [mk, next] = kdfChain(*chain);
  auto plain = aesOpen(mk, sealed, ad);
  if (!plain) return std::unexpected(plain.error());
  s.RecvChain = toB64(next);
  s.RecvCount += 1;
  return Decrypted{std::move(s), std::move(*plain)};
}

}  // namespace zivra
