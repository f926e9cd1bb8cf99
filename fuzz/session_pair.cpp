/*
 * Builds Bob's receiving side of a real conversation once per process and keeps Alice's sending
 * side beside it. makePair makes the keys and vault, opens a session by a real X3DH exchange and
 * first decryption, snapshots the vault into base, then seals three unread envelopes in a fixed
 * order. reset copies base back before each input, and sealFromAlice encrypts from Alice's
 * never-advanced state, so each input gets the same next message. Set-up steps returning a Result
 * throw through must.
 */
#include "session_pair.h"

#include <utility>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "protocol/payload.h"
#include "protocol/ratchet.h"
#include "scratch_dir.h"
#include "protocol/x3dh.h"

namespace zivra::fuzz {

namespace {

const std::string kBobUID = "u-bob";
constexpr std::int64_t kBobDevice = 1;

// Unwraps a Result or throws a Failure naming the step, so set-up stops at the first broken step
// rather than running on with empty keys.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw Failure(std::string(what) + ": " + r.error().text);
  return std::move(*r);
}

// Bob's bundle offering one chosen one-time key; only its public half is derived here, the private
// half stays with the caller for respondX3DH.
PreKeyBundle bundleOf(const DeviceKeys& keys, std::int64_t otkID, const Bytes& otkPriv) {
  PreKeyBundle b;
  b.UID = kBobUID;
  b.DeviceID = kBobDevice;
  b.Registration = keys.RegistrationID;
  b.IdentityKey = keys.IdentityPub;
  b.SigningKey = keys.SigningPub;
  b.SignedPreKey = keys.SignedPreKeyPub;
  b.SignedPreKeyID = keys.SignedPreKeyID;
  b.SignedPreKeySig = keys.SignedPreKeySig;
  b.OneTimeKeyID = otkID;
  b.OneTimeKey = publicFromPrivate(otkPriv);
  return b;
}

Envelope envelopeOf(const DeviceKeys& from, const Encrypted& sealed, std::int64_t spkID) {
  Envelope env;
  env.SessionID = sealed.session.SessionID;
  env.IdentityKey = from.IdentityPub;
  env.SigningKey = from.SigningPub;
  env.SpkID = spkID;
  env.Header = sealed.header;
  env.Sealed = sealed.sealed;
  // An envelope is a prekey one only while the session still carries an X3DH ephemeral key, and
  // only then is that key sent for Bob's X3DH.
  env.Type = sealed.session.PendingEphemeral.empty() ? "msg" : "prekey";
  if (env.Type == "prekey") env.Ephemeral = sealed.session.PendingEphemeral;
  env.OtkID = sealed.session.PendingOTKID;
  return env;
}

// Alice's first envelope of a new session with Bob; `session` becomes her
// side of it, no longer pending.
Envelope openSession(const DeviceKeys& alice, const PreKeyBundle& bundle, const Bytes& plaintext,
                     SessionState& session) {
  auto x3dh = must(initiateX3DH(alice.IdentityPriv, bundle), "x3dh");
  session = initSender(x3dh.sharedSecret, newSessionID(), kBobUID, kBobDevice, bundle.IdentityKey,
                       bundle.SignedPreKey, alice.IdentityPriv);
  session.PendingEphemeral = x3dh.ephemeralPub;
  session.PendingOTKID = x3dh.usedOneTimeKeyID;
  auto sealed = must(ratchetEncrypt(session, plaintext), "encrypt");
  session = sealed.session;
  // Cleared after the first encryption, so later envelopes on this session are plain msg envelopes
  // rather than further prekey ones.
  session.PendingEphemeral.clear();
  session.PendingOTKID = 0;
  return envelopeOf(alice, sealed, bundle.SignedPreKeyID);
}

Message messageAt(std::int64_t seq, bool mine, std::string body, std::string sender) {
  Message m;
  m.Seq = seq;
  m.Mine = mine;
  m.Kind = "text";
  m.Body = std::move(body);
  m.CreatedAt = 1700000000000 + seq;
  m.Sender = std::move(sender);
  return m;
}

void fillBobVault(Vault& v, const DeviceKeys& keys, const std::map<std::int64_t, Bytes>& otks,
                  const SessionPair& p) {
  v.Server = kRefusingServer;
  v.Login = "bob";
  v.UID = kBobUID;
  v.Token = "token-bob";
  v.Device = kBobDevice;
  v.Keys = keys;
  v.OTKs = otks;
  Chat& chat = v.Chats[p.conv];
  chat.Conv = p.conv;
  chat.PeerUID = p.aliceUID;
  chat.PeerLogin = "alice";
  chat.Messages = {messageAt(1, true, "привет", ""), messageAt(2, false, "и тебе", p.aliceUID)};
  chat.Unread = 1;
}

SessionPair* makePair() {
  auto* p = new SessionPair;
  const DeviceKeys bob = generateDeviceKeys(7, 3);
  const DeviceKeys alice = generateDeviceKeys(9, 5);
  const std::int64_t otk1 = 1001, otk2 = 1003;
  const Bytes otk1Priv = genPrivate(), otk2Priv = genPrivate();
  p->aliceKeys = alice;
  p->bobSignedPreKeyID = bob.SignedPreKeyID;

  p->store = must(NewVault(scratchDir() + "/bob.vault", "pw", 1000), "vault");
  (void)p->store->Do([&](Vault& v) {
    fillBobVault(v, bob, {{otk1, otk1Priv}, {otk2, otk2Priv}}, *p);
    return Status{};
  });
  p->api = std::make_shared<API>(kRefusingServer);
  p->api->setToken("token-bob");
  p->messenger = std::make_shared<Messenger>(p->api, p->store);
  p->engine = std::make_shared<SyncEngine>(p->api, p->messenger, p->store, nullptr);

  // Bob reads Alice's first envelope, so the session is open on both sides.
  // Opened here rather than by the Messenger: a session made on receipt
  // needs a server that lists Alice's keys, and the fuzz targets run without one.
  const Envelope first = openSession(alice, bundleOf(bob, otk1, otk1Priv), payloadText("первое", 0, 1, 0), p->alice);
  const Bytes secret = must(respondX3DH(bob, alice.IdentityPub, first.Ephemeral, otk1Priv), "respond");
  const SessionState fresh = initReceiver(secret, first.SessionID, p->aliceUID, p->aliceDevice, alice.IdentityPub,
                                          bob.SignedPreKeyPriv, bob.SignedPreKeyPub, bob.IdentityPriv);
  auto opened = must(ratchetDecrypt(fresh, first.Header.DhPub, first.Header.N, first.Header.PN, first.Sealed),
                     "first");
  (void)p->store->Do([&](Vault& v) {
    // otk1 is consumed as on receipt; only otk2 stays for the second session's envelope.
    v.takeOTK(otk1);
    v.putSession(opened.session);
    return Status{};
  });
  // base is taken only after the session is stored, so every reset gives Bob an open session with
  // Alice.
  p->store->View([&](const Vault& v) { p->base = v; });

  // A reply from Bob turns Alice's ratchet; her next envelope carries a new key.
  SessionState bobSide = p->base.Sessions.at(first.SessionID);
  auto reply = must(ratchetEncrypt(bobSide, payloadText("ответ", 0, 2, 0)), "reply");
  // Sealed from Alice's state before the reply is read, so unread[0] is the next envelope on the
  // open session; p->alice is never advanced past this point.
  p->unread.push_back(p->sealFromAlice(payloadText("второе", 0, 3, 0)));
  auto turned = must(ratchetDecrypt(p->alice, reply.header.DhPub, reply.header.N, reply.header.PN, reply.sealed),
                     "turn");
  // The turned session goes only into this envelope and is dropped, so unread[1] carries a new
  // ratchet key while sealFromAlice keeps the unturned state.
  auto after = must(ratchetEncrypt(turned.session, payloadText("после ответа", 2, 4, 60)), "after");
  p->unread.push_back(envelopeOf(alice, after, bob.SignedPreKeyID));

  SessionState second;
  // Alice's state for this second session is discarded; only the prekey envelope using otk2 is
  // kept.
  p->unread.push_back(openSession(alice, bundleOf(bob, otk2, otk2Priv), payloadDelete(2, 5), second));
  return p;
}

}  // namespace

void SessionPair::reset() const {
  // In memory only, as the inputs' own changes are: a file save per input
  // would cost more than everything the input reaches.
  (void)store->Do([&](Vault& v) {
    v = base;
    return Status{};
  }, Saving::Later);
}

EnvelopeDTO SessionPair::record(std::string content, std::int64_t seq) const {
  EnvelopeDTO dto;
  dto.id = seq;
  dto.conv = conv;
  dto.seq = seq;
  dto.sender = aliceUID;
  dto.sender_device = aliceDevice;
  dto.kind = "msg";
  dto.content = std::move(content);
  dto.created_at = 1700000000000;
  return dto;
}

Envelope SessionPair::sealFromAlice(const Bytes& plaintext) const {
  // alice is only read here, so repeated calls seal with the same message number; Bob accepts each
  // because reset restores his receiving state between inputs.
  return envelopeOf(aliceKeys, must(ratchetEncrypt(alice, plaintext), "encrypt"), bobSignedPreKeyID);
}

const SessionPair& sessionPair() {
  // Built on first call and never deleted, so the pair stays usable until the process exits.
  static const SessionPair* const pair = makePair();
  return *pair;
}

}  // namespace zivra::fuzz
