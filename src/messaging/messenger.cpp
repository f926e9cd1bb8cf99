#include "messaging/messenger.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/crypto_prims.h"
#include "platform/log.h"
#include "protocol/safety_number.h"
#include "server/api.h"

namespace zivra {

Messenger::Messenger(std::shared_ptr<API> api, std::shared_ptr<Store> store)
    : api_(std::move(api)), store_(std::move(store)) {}

std::optional<DeviceKeys> Messenger::keys() const {
  std::optional<DeviceKeys> keys;
  store_->View([&](const Vault& v) { keys = v.Keys; });
  return keys;
}

namespace {

// A stored session made with an identity key other than `identityKey`. A
// session without a recorded key cannot be compared, and is kept rather than
// thrown away on a guess.
bool madeWithOtherKey(const SessionState& session, const Bytes& identityKey) {
  return !session.PeerIdentityKey.empty() && session.PeerIdentityKey != identityKey;
}

// Files a session, new or advanced; when a new one replaces a current
// session of another identity key the change is noted on the chats. The
// replaced session stays: the peer's old install may still have envelopes on
// it in flight, and only the vault's per-device bound retires it.
void fileSession(Vault& v, const SessionState& session) {
  auto previous = v.sessionForPeer(session.PeerUID, session.PeerDevice);
  if (previous && previous->SessionID != session.SessionID &&
      madeWithOtherKey(*previous, session.PeerIdentityKey)) {
    v.noteKeyChange(session.PeerUID, nowMs());
  }
  v.putSession(session);
}

// Files a session that read one more envelope. It becomes the device's
// current one again, except that an envelope the device's old install left
// in flight never takes the place of the session with its new identity.
void refileSession(Vault& v, const SessionState& session) {
  auto current = v.sessionForPeer(session.PeerUID, session.PeerDevice);
  v.putSession(session);
  if (current && current->SessionID != session.SessionID &&
      madeWithOtherKey(session, current->PeerIdentityKey)) {
    v.ByPeer[peerKey(session.PeerUID, session.PeerDevice)] = current->SessionID;
  }
}

// A prekey envelope's one-time key, when it names one the vault still holds.
bool namesOneTimeKey(const Envelope& env) {
  return env.Type == "prekey" && !env.Ephemeral.empty() && env.OtkID != 0;
}

}  // namespace

namespace {

DeviceIdentity identityOf(const PreKeyBundle& bundle) {
  return {bundle.DeviceID, bundle.IdentityKey, bundle.SigningKey};
}

}  // namespace

std::vector<DeviceIdentity> peerKeyList(const std::vector<PreKeyBundle>& listed) {
  std::vector<DeviceIdentity> devices;
  for (const PreKeyBundle& b : addressedDevices(listed)) devices.push_back(identityOf(b));
  return devices;
}

std::vector<DeviceIdentity> ownKeyList(std::int64_t device, const DeviceKeys& keys,
                                       const std::vector<PreKeyBundle>& listed) {
  std::vector<DeviceIdentity> devices{{device, keys.IdentityPub, keys.SigningPub}};
  for (const PreKeyBundle& b : listed) {
    if (b.DeviceID != device) devices.push_back(identityOf(b));
  }
  return devices;
}

void Messenger::notePeerDevices(const std::string& peer, const std::vector<PreKeyBundle>& listed) {
  const std::string digest = keyDigest(peerKeyList(listed));
  // Every send looks at the list: the vault is written only when it changed,
  // not once more per message.
  bool news = false;
  store_->View([&](const Vault& v) {
    for (const auto& [conv, chat] : v.Chats) news = news || (chat.PeerUID == peer && chat.PeerKeys != digest);
  });
  if (!news) return;
  std::vector<std::string> changed;
  (void)store_->Do([&](Vault& v) {
    changed = v.notePeerKeys(peer, digest, nowMs());
    return Status{};
  });
  if (changed.empty()) return;
  std::lock_guard lock(notesMu_);
  notes_.changed.insert(changed.begin(), changed.end());
}

void Messenger::noteOwnDevices(const std::vector<PreKeyBundle>& listed) {
  auto ownList = [&](const Vault& v) { return ownKeyList(v.Device, *v.Keys, listed); };
  // Looked at every few minutes: the vault is written only when it changed.
  bool news = false;
  store_->View([&](const Vault& v) {
    if (!v.Keys) return;
    const std::vector<DeviceIdentity> devices = ownList(v);
    news = v.OwnKeys != keyDigest(devices) ||
           std::any_of(devices.begin(), devices.end(), [&](const DeviceIdentity& d) {
             return !std::binary_search(v.OwnDevices.begin(), v.OwnDevices.end(), d.DeviceID);
           });
  });
  if (!news) return;
  Vault::OwnDevicesNote note;
  std::int64_t at = 0;
  (void)store_->Do([&](Vault& v) {
    if (!v.Keys) return Status{};
    note = v.noteOwnDevices(ownList(v), nowMs());
    at = v.OwnDeviceAt;
    return Status{};
  });
  if (note.changed.empty() && !note.newDevice) return;
  std::lock_guard lock(notesMu_);
  notes_.changed.insert(note.changed.begin(), note.changed.end());
  if (note.newDevice) notes_.newDeviceAt = at;
}

Status Messenger::checkOwnDevices() {
  std::string uid;
  store_->View([&](const Vault& v) { uid = v.UID; });
  if (uid.empty()) return fail(ErrorKind::Invalid, "нет учётной записи");
  auto listed = api_->fetchBundles(uid);
  if (!listed) return std::unexpected(listed.error());
  noteOwnDevices(*listed);
  return {};
}

KeyNotes Messenger::takeKeyNotes() {
  std::lock_guard lock(notesMu_);
  return std::exchange(notes_, KeyNotes{});
}

Status Messenger::checkSender(const Envelope& env, const std::string& senderUID,
                              std::int64_t senderDevice) {
  if (senderUID.empty()) {
    logLine("конверт новой сессии без отправителя отклонён");
    return fail(ErrorKind::Damaged, "у конверта новой сессии нет отправителя");
  }
  auto listed = api_->fetchBundles(senderUID);
  if (!listed) {
    return fail(ErrorKind::Network, "не удалось проверить ключи отправителя: " + listed.error().text);
  }
  const bool vouched = std::any_of(listed->begin(), listed->end(), [&](const PreKeyBundle& b) {
    return b.DeviceID == senderDevice && b.IdentityKey == env.IdentityKey;
  });
  if (!vouched) {
    logLine("конверт новой сессии отклонён: сервер не подтверждает ключ устройства ",
            peerKey(senderUID, senderDevice));
    return fail(ErrorKind::Damaged, "ключ отправителя не подтверждён сервером");
  }
  std::string ownUID;
  store_->View([&](const Vault& v) { ownUID = v.UID; });
  if (senderUID == ownUID) noteOwnDevices(*listed);
  else notePeerDevices(senderUID, *listed);
  return {};
}

std::vector<PreKeyBundle> addressedDevices(std::vector<PreKeyBundle> bundles) {
  std::stable_sort(bundles.begin(), bundles.end(),
                   [](const PreKeyBundle& a, const PreKeyBundle& b) { return a.DeviceID < b.DeviceID; });
  if (bundles.size() > kMaxPeerDevices) bundles.resize(kMaxPeerDevices);
  return bundles;
}

Result<std::map<std::string, std::string>> Messenger::encryptFor(const std::string& peer,
                                                                 const Bytes& plaintext,
                                                                 const ApplySending& apply) {
  std::lock_guard lock(mu_);
  auto own = keys();
  if (!own) return fail(ErrorKind::Invalid, "нет ключей устройства");
  auto bundles = api_->fetchBundles(peer);
  if (!bundles) return std::unexpected(bundles.error());
  if (bundles->empty()) return fail(ErrorKind::NotFound, "у собеседника нет опубликованных ключей");
  // Saved before anything is encrypted: a send refused for the change still
  // leaves its notice.
  notePeerDevices(peer, *bundles);

  std::map<std::string, std::string> out;
  std::vector<SessionState> advanced;
  for (const PreKeyBundle& bundle : addressedDevices(std::move(*bundles))) {
    auto session = ensureSession(*own, peer, bundle);
    if (!session) return std::unexpected(session.error());
    // Until the peer has answered on it, the peer may never have seen the
    // session's first envelope (a post lost, a request refused), so every
    // envelope carries what the peer needs to open the session itself.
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
    advanced.push_back(std::move(sealed->session));
  }
  if (auto saved = storeSending(advanced, apply); !saved) return std::unexpected(saved.error());
  return out;
}

Status Messenger::storeSending(const std::vector<SessionState>& advanced, const ApplySending& apply) {
  // What the change replaces, to put back when it cannot be saved: memory
  // must never run ahead of the file with message keys that were spent.
  std::map<std::string, SessionState> sessionsBefore;
  std::map<std::string, std::string> byPeerBefore;
  std::optional<Error> refused;
  auto saved = store_->Do([&](Vault& v, Touched& touched) -> Status {
    sessionsBefore = v.Sessions;
    byPeerBefore = v.ByPeer;
    try {
      for (const SessionState& session : advanced) fileSession(v, session);
      if (apply) {
        if (auto st = apply(v, touched); !st) {
          refused = st.error();
          return st;
        }
      }
    } catch (...) {
      v.Sessions = sessionsBefore;
      v.ByPeer = byPeerBefore;
      throw;
    }
    return {};
  });
  if (saved) return {};
  (void)store_->Do([&](Vault& v, Touched&) {
    v.Sessions = std::move(sessionsBefore);
    v.ByPeer = std::move(byPeerBefore);
    return Status{};
  }, Saving::Later);
  if (refused) return std::unexpected(*refused);
  return fail(ErrorKind::Io, "не удалось сохранить данные: " + saved.error().text);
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
  // Checked before the one-time key is spent: a forged envelope must not
  // cost this device a key.
  if (madeOnReceipt && env->Type == "prekey") {
    if (auto vouched = checkSender(*env, senderUID, senderDevice); !vouched) {
      return std::unexpected(vouched.error());
    }
  }
  // A one-time key serves one attempt: it leaves the vault with the
  // envelope's change, or on its own when the attempt fails in any way.
  auto dropOneTimeKey = [&] {
    if (!oneTime) return;
    (void)store_->Do([&](Vault& v, Touched&) {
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
  (void)store_->Do([&](Vault& v, Touched& touched) {
    if (oneTime) v.takeOTK(env->OtkID);
    if (madeOnReceipt) {
      fileSession(v, opened->session);
    } else {
      // The peer answered on a session we started, so it has opened it: our
      // envelopes need not carry its key agreement any more.
      opened->session.PendingEphemeral.clear();
      opened->session.PendingOTKID = 0;
      refileSession(v, opened->session);
    }
    if (apply) apply(v, out, touched);
    return Status{};
  }, when);
  return out;
}

}  // namespace zivra
