#include "messaging/messenger.h"

#include <utility>

#include "crypto/crypto_prims.h"
#include "server/api.h"

namespace zivra {

Messenger::Messenger(std::shared_ptr<API> api, std::shared_ptr<Store> store)
    : api_(std::move(api)), store_(std::move(store)) {}

std::optional<DeviceKeys> Messenger::keys() const {
  std::optional<DeviceKeys> keys;
  store_->View([&](const Vault& v) { keys = v.Keys; });
  return keys;
}

void Messenger::storeSession(const SessionState& session) {
  // A failed save is not the sender's or receiver's problem: the vault in
  // memory holds the session and the next successful save writes it.
  (void)store_->Do([&](Vault& v) {
    v.putSession(session);
    return Status{};
  });
}

namespace {

// A stored session made with an identity key other than `identityKey`. A
// session without a recorded key cannot be compared, and is kept rather than
// thrown away on a guess.
bool madeWithOtherKey(const SessionState& session, const Bytes& identityKey) {
  return !session.PeerIdentityKey.empty() && session.PeerIdentityKey != identityKey;
}

// Files a session just made; when it replaces a current session of another
// identity key the change is noted on the chats, and with dropStale the
// replaced session goes.
void fileNewSession(Vault& v, const SessionState& session, bool dropStale) {
  auto previous = v.sessionForPeer(session.PeerUID, session.PeerDevice);
  if (previous && previous->SessionID != session.SessionID &&
      madeWithOtherKey(*previous, session.PeerIdentityKey)) {
    v.noteKeyChange(session.PeerUID, nowMs());
    if (dropStale) v.dropSession(previous->SessionID);
  }
  v.putSession(session);
}

// A prekey envelope's one-time key, when it names one the vault still holds.
bool namesOneTimeKey(const Envelope& env) {
  return env.Type == "prekey" && !env.Ephemeral.empty() && env.OtkID != 0;
}

}  // namespace

void Messenger::storeNewSession(const SessionState& session, bool dropStale) {
  (void)store_->Do([&](Vault& v) {
    fileNewSession(v, session, dropStale);
    return Status{};
  });
}

Result<std::map<std::string, std::string>> Messenger::encryptFor(const std::string& peer,
                                                                 const Bytes& plaintext) {
  std::lock_guard lock(mu_);
  auto own = keys();
  if (!own) return fail(ErrorKind::Invalid, "нет ключей устройства");
  auto bundles = api_->fetchBundles(peer);
  if (!bundles) return std::unexpected(bundles.error());
  if (bundles->empty()) return fail(ErrorKind::NotFound, "у собеседника нет опубликованных ключей");

  std::map<std::string, std::string> out;
  for (const PreKeyBundle& bundle : *bundles) {
    auto session = ensureSession(*own, peer, bundle);
    if (!session) return std::unexpected(session.error());
    bool pending = !session->PendingEphemeral.empty();
    auto sealed = ratchetEncrypt(*session, plaintext);
    if (!sealed) return std::unexpected(sealed.error());

    Envelope env;
    env.Type = pending ? "prekey" : "msg";
    env.SessionID = sealed->session.SessionID;
    env.IdentityKey = own->IdentityPub;
    env.SigningKey = own->SigningPub;
    if (pending) env.Ephemeral = sealed->session.PendingEphemeral;
    env.OtkID = sealed->session.PendingOTKID;
    env.SpkID = bundle.SignedPreKeyID;
    env.Header = sealed->header;
    env.Sealed = sealed->sealed;
    out[peerKey(peer, bundle.DeviceID)] = env.toJSON();

    // Stored only now, no longer pending: exactly one envelope per new
    // session carries the X3DH values.
    sealed->session.PendingEphemeral.clear();
    sealed->session.PendingOTKID = 0;
    // A session replaced because the device's identity key changed is dead:
    // its peer lost the keys it was made with and cannot read it any more.
    if (pending) storeNewSession(sealed->session, /*dropStale=*/true);
    else storeSession(sealed->session);
  }
  return out;
}

Result<SessionState> Messenger::ensureSession(const DeviceKeys& keys, const std::string& peer,
                                              const PreKeyBundle& bundle) {
  std::optional<SessionState> existing;
  store_->View([&](const Vault& v) { existing = v.sessionForPeer(peer, bundle.DeviceID); });
  // A device that comes back with another identity key has lost its old keys
  // (a new install, a forgotten password): what goes out on the old session
  // would never be read, so it starts over from the bundle.
  if (existing && !madeWithOtherKey(*existing, bundle.IdentityKey)) return *existing;

  auto x3dh = initiateX3DH(keys.IdentityPriv, bundle);
  if (!x3dh) return std::unexpected(x3dh.error());
  SessionState session = initSender(x3dh->sharedSecret, newSessionID(), peer, bundle.DeviceID,
                                    bundle.IdentityKey, bundle.SignedPreKey, keys.IdentityPriv);
  session.PendingEphemeral = std::move(x3dh->ephemeralPub);
  session.PendingOTKID = x3dh->usedOneTimeKeyID;
  session.CreatedAt = nowMs();
  return session;
}

Result<SessionState> Messenger::acceptSession(const DeviceKeys& keys, const Envelope& env,
                                              const std::string& senderUID,
                                              std::int64_t senderDevice,
                                              const std::optional<Bytes>& oneTime) {
  if (env.Type != "prekey") return fail(ErrorKind::NotFound, "сообщение для неизвестной сессии");
  if (env.Ephemeral.empty()) return fail(ErrorKind::Damaged, "prekey-конверт без эфемерного ключа");
  auto secret = respondX3DH(keys, env.IdentityKey, env.Ephemeral, oneTime);
  if (!secret) return std::unexpected(secret.error());
  SessionState session =
      initReceiver(*secret, env.SessionID, senderUID, senderDevice, env.IdentityKey,
                   keys.SignedPreKeyPriv, keys.SignedPreKeyPub, keys.IdentityPriv);
  session.CreatedAt = nowMs();
  return session;
}

Result<Opened> Messenger::decryptEnvelope(std::string_view text, const std::string& senderUID,
                                          std::int64_t senderDevice, const ApplyOpened& apply,
                                          Saving when) {
  std::lock_guard lock(mu_);
  auto own = keys();
  if (!own) return fail(ErrorKind::Invalid, "нет ключей устройства");
  auto env = parseEnvelope(text);
  if (!env) return std::unexpected(env.error());

  // Found by session id alone: the sender named by the server has no say in
  // which session an envelope belongs to.
  std::optional<SessionState> session;
  std::optional<Bytes> oneTime;
  store_->View([&](const Vault& v) {
    if (auto it = v.Sessions.find(env->SessionID); it != v.Sessions.end()) {
      session = it->second;
    } else if (namesOneTimeKey(*env)) {
      if (auto k = v.OTKs.find(env->OtkID); k != v.OTKs.end()) oneTime = k->second;
    }
  });
  const bool madeOnReceipt = !session;
  // A one-time key serves one attempt: it leaves the vault with the
  // envelope's change, or on its own when the attempt fails in any way.
  auto dropOneTimeKey = [&] {
    if (!oneTime) return;
    (void)store_->Do([&](Vault& v) {
      v.takeOTK(env->OtkID);
      return Status{};
    }, when);
  };

  Result<Decrypted> opened = fail(ErrorKind::Internal, "");
  try {
    if (madeOnReceipt) {
      auto accepted = acceptSession(*own, *env, senderUID, senderDevice, oneTime);
      if (!accepted) {
        dropOneTimeKey();
        return std::unexpected(accepted.error());
      }
      session = std::move(*accepted);
    }
    opened = ratchetDecrypt(*session, env->Header.DhPub, env->Header.N, env->Header.PN, env->Sealed);
  } catch (...) {
    // An unexpected failure is an attempt too: the key goes all the same.
    dropOneTimeKey();
    throw;
  }
  if (!opened) {
    dropOneTimeKey();
    return std::unexpected(opened.error());
  }

  Opened out{opened->session.PeerUID, opened->session.PeerDevice, std::move(opened->plaintext)};
  (void)store_->Do([&](Vault& v) {
    if (oneTime) v.takeOTK(env->OtkID);
    // The old session stays on receipt: the peer may still have envelopes
    // on it in flight. Only the vault's per-device bound retires it.
    if (madeOnReceipt) fileNewSession(v, opened->session, /*dropStale=*/false);
    else v.putSession(opened->session);
    if (apply) apply(v, out);
    return Status{};
  }, when);
  return out;
}

}  // namespace zivra
