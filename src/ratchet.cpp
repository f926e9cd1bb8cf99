/*
 * Keeps a Double Ratchet session as base64 texts and counters, stores it as ordered JSON, and
 * encrypts or decrypts one message at a time. initSender and initReceiver seed a session from the
 * X3DH shared secret. ratchetEncrypt and ratchetDecrypt take the session by const reference and
 * return an updated copy with their result, so the caller must store that copy for the next call,
 * and a failed call leaves its input as it was. An empty SendChain makes the next encryption take
 * a DH step, and a message under a new peer ratchet key takes the receiving DH step and clears the
 * send chain. Message keys that are passed over are kept in Skipped, up to kMaxSkip of them, so
 * late messages still open.
 */
#include "ratchet.h"

#include <algorithm>
#include <limits>

#include "base64.h"
#include "crypto_prims.h"
#include "json_text.h"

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
  // Names the JSON type the member should have had, for use in the error text.
  const char* want = m.want == Want::Text      ? "a string"
                     : m.want == Want::Boolean ? "a boolean"
                     : m.want == Want::List    ? "a list"
                     : m.want == Want::Record  ? "a list of objects"
                                               : "a 64-bit integer";
  return Error{"json: session member \"" + m.member + "\" is not " + want, 0, ErrorKind::Damaged};
}

using Reader = members::Reader<ordered_json>;

// Each entry becomes one SkippedKey, whether or not it is an object, so the stored list keeps its
// length and order. A missing or null list adds nothing.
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

Bytes oneByte(std::uint8_t b) { return Bytes{b}; }

// Linear search that must match both the base64 ratchet key and the counter. The first match wins,
// and -1 means no key was saved for that message.
std::int64_t findSkipped(const SessionState& s, const std::string& dhPub, std::int64_t n) {
  for (std::size_t i = 0; i < s.Skipped.size(); ++i) {
    if (s.Skipped[i].DhPub == dhPub && s.Skipped[i].N == n) return static_cast<std::int64_t>(i);
  }
  return -1;
}

}  // namespace

// Written with ordered_json, so members appear in the order they are set here. The two pending
// members are left out when empty or zero, and sessionFromJSON reads their absence back as those
// same values.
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

// A null record gives an empty session. Every member is read in turn and the Reader's outcome is
// checked once at the end, so a single member of the wrong type fails the whole record.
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

// From one chain key, HMAC over the byte 0x01 gives the message key and HMAC over 0x02 gives the
// next chain key. Callers store the second as the new chain key.
std::pair<Bytes, Bytes> kdfChain(const Bytes& chainKey) {
  return {hmacSHA256(chainKey, oneByte(0x01)), hmacSHA256(chainKey, oneByte(0x02))};
}

// HKDF uses the DH output as input key material and the current root key as salt, and yields 64
// bytes. The first 32 are the new root key and the last 32 are the new chain key.
std::pair<Bytes, Bytes> kdfRoot(const Bytes& rootKey, const Bytes& dhOut) {
  Bytes out = hkdf(dhOut, rootKey, bytesOf(kRootLabel), 64);
  return {Bytes(out.begin(), out.begin() + 32), Bytes(out.begin() + 32, out.end())};
}

// With a 32-byte ratchet key this gives 1 + 32 + 4 + 4 = 41 bytes. Both ends must build it
// identically, or the seal will not open.
Bytes aad(const Bytes& ratchetPub, std::int64_t n, std::int64_t pn) {
  // Only the low 32 bits of each counter are bound, as every peer does.
  return concat(oneByte(0x01), ratchetPub, u32(static_cast<std::uint64_t>(n)),
                u32(static_cast<std::uint64_t>(pn)));
}

namespace {

// What both ends of a new session start from; each end then sets its own
// ratchet keys.
SessionState newSession(const Bytes& sharedSecret, std::string sessionID, std::string peerUID,
                        std::int64_t peerDevice, const Bytes& peerIdentityPub,
                        const Bytes& ownIdentityPriv, bool initiator) {
  // The root key starts as the X3DH shared secret. Both chains start empty and every counter
  // starts at zero.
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
  // The initiator makes its first ratchet key pair here and takes the peer's signed pre-key as the
  // peer ratchet key. SendChain stays empty, so the first encryption takes a DH step against that
  // pre-key.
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
  // There is no peer ratchet key yet, so the first message decrypted takes the new-key path.
  // skipMessageKeys does nothing on the empty receiving chain, then dhRatchetRecv runs. When
  // ownRatchetPriv is the private half of the key the initiator used, this gives the same DH
  // output as the initiator's dhRatchetSend.
  s.DhSelfPriv = toB64(ownRatchetPriv);
  s.DhSelfPub = toB64(ownRatchetPub);
  return s;
}

void dhRatchetSend(SessionState& s) {
  // The fresh key pair replaces the old one. PrevSendCount keeps the length of the chain just
  // closed so the peer can save its unread keys, and the new chain counts from 0.
  Bytes priv = genPrivate();
  Bytes pub = publicFromPrivate(priv);
  auto [root, chain] = kdfRoot(mustB64(s.RootKey), dh(priv, mustB64(s.DhPeerPub)));
  s.RootKey = toB64(root);
  s.SendChain = toB64(chain);
  s.DhSelfPriv = toB64(priv);
  s.DhSelfPub = toB64(pub);
  s.PrevSendCount = s.SendCount;
  s.SendCount = 0;
}

void dhRatchetRecv(SessionState& s, const Bytes& peerRatchetPub) {
  // The DH of our current ratchet private key and the peer's new public key feeds the root step,
  // and the receiving counter restarts at 0.
  auto [root, chain] = kdfRoot(mustB64(s.RootKey), dh(mustB64(s.DhSelfPriv), peerRatchetPub));
  s.RootKey = toB64(root);
  s.RecvChain = toB64(chain);
  s.DhPeerPub = toB64(peerRatchetPub);
  s.RecvCount = 0;
  // The sending half of the step waits for the next encryption, which sees
  // the empty chain and makes a fresh key pair then.
  s.SendChain.clear();
}

// Saves the keys of messages RecvCount through until-1 of the current receiving chain and advances
// the chain to until. For example, RecvCount 3 and until 6 keep keys for 3, 4 and 5 and leave
// RecvCount at 6. An until at or below RecvCount changes nothing, and with no receiving chain
// there is nothing to skip.
Status skipMessageKeys(SessionState& s, std::int64_t until) {
  if (s.RecvChain.empty()) return {};
  // Counters come off the wire and out of a stored record: subtract without
  // overflow so a hostile N cannot turn into a small gap.
  if (static_cast<__int128>(until) - s.RecvCount > static_cast<__int128>(kMaxSkip)) {
    return fail(ErrorKind::Damaged, kTooManySkipped);
  }
  Bytes ck = mustB64(s.RecvChain);
  for (std::int64_t i = s.RecvCount; i < until; ++i) {
    auto [mk, next] = kdfChain(ck);
    s.Skipped.push_back(SkippedKey{s.DhPeerPub, i, toB64(mk)});
    ck = std::move(next);
  }
  // Only the newest kMaxSkip keys stay; the oldest, at the front, are dropped.
  if (s.Skipped.size() > kMaxSkip) {
    s.Skipped.erase(s.Skipped.begin(), s.Skipped.end() - static_cast<std::ptrdiff_t>(kMaxSkip));
  }
  s.RecvChain = toB64(ck);
  s.RecvCount = std::max(s.RecvCount, until);
  return {};
}

// Works on a copy, which the caller gets back only with a successful seal. The header carries the
// counter before the increment, so the first message of a chain has N 0.
Result<Encrypted> ratchetEncrypt(const SessionState& session, const Bytes& plaintext) {
  SessionState s = session;
  if (s.SendChain.empty()) dhRatchetSend(s);
  auto [mk, next] = kdfChain(mustB64(s.SendChain));
  RatchetHeader h{mustB64(s.DhSelfPub), s.SendCount, s.PrevSendCount};
  auto sealed = aesSeal(mk, plaintext, aad(h.DhPub, h.N, h.PN));
  if (!sealed) return std::unexpected(sealed.error());
  s.SendChain = toB64(next);
  s.SendCount += 1;
  return Encrypted{std::move(s), std::move(h), std::move(*sealed)};
}

Result<Decrypted> ratchetDecrypt(const SessionState& session, const Bytes& headerKey, std::int64_t n,
                                 std::int64_t pn, const Bytes& sealed) {
  // Every change goes to a copy that is returned only when a message opens, so a failed decryption
  // leaves the caller's session as it was.
  SessionState s = session;
  const std::string k = toB64(headerKey);
  const Bytes ad = aad(headerKey, n, pn);

  // A late message first tries the saved keys. A key that opens its message is removed, so it
  // works once only.
  if (std::int64_t i = findSkipped(s, k, n); i >= 0) {
    auto plain = aesOpen(mustB64(s.Skipped[static_cast<std::size_t>(i)].Key), sealed, ad);
    if (!plain) return std::unexpected(plain.error());
    s.Skipped.erase(s.Skipped.begin() + i);
    return Decrypted{std::move(s), std::move(*plain)};
  }

  // For the same peer key, the current chain continues; if no receiving chain exists yet, one is
  // made from this key.
  if (k == s.DhPeerPub) {
    if (s.RecvChain.empty()) dhRatchetRecv(s, headerKey);
  } else {
    // A new peer ratchet key closes the current receiving chain: keep the keys
    // of its messages still in flight, up to the length the peer reports.
    if (Status st = skipMessageKeys(s, pn); !st) return std::unexpected(st.error());
    dhRatchetRecv(s, headerKey);
  }
  // Keys for earlier messages of this chain are saved before this one opens. For example,
  // RecvCount 2 and n 5 save keys 2, 3 and 4.
  if (Status st = skipMessageKeys(s, n); !st) return std::unexpected(st.error());

  auto [mk, next] = kdfChain(mustB64(s.RecvChain));
  auto plain = aesOpen(mk, sealed, ad);
  if (!plain) return std::unexpected(plain.error());
  // The chain and its counter advance only after the message opens.
  s.RecvChain = toB64(next);
  s.RecvCount += 1;
  return Decrypted{std::move(s), std::move(*plain)};
}

}  // namespace zivra
