// The Messenger joins the protocol to the vault and the server. Outgoing, it
// makes sure there is a ratchet session with every device the server lists
// for the peer, encrypts the payload once per device and returns one envelope
// text per device. Incoming, it finds the session by the envelope's session id
// (or makes one from a "prekey" envelope) and decrypts.
//
// A session this device starts keeps its key agreement values until the peer
// answers on it, and every envelope of it goes out as "prekey" meanwhile: the
// first one may never have arrived, and the receiver opens the session from
// whichever comes first (a "prekey" envelope of a session it holds is simply
// read on it).
//
// A peer device that turns up with another identity key than its current
// session was made with is marked on its chats (Chat::KeyChangedAt), and a
// new session made from the bundle becomes the current one, going out and
// coming in alike. The old session stays for what is still in flight on it;
// the vault bounds how many sessions and skipped keys a peer can leave
// behind (Vault::putSession).
//
// Key lists: every list the server shows (the peer's at each send, the
// sender's when an envelope starts a session, this account's when asked) is
// compared with the one the vault saw before (Vault::notePeerKeys,
// Vault::noteOwnDevices), so a device slipped into a list or a swapped key
// leaves a notice in the chats it touches. The chats so changed and a new
// device of this account wait in the Messenger until takeKeyNotes.
//
// A session is made on receipt only for a sender the server vouches for:
// the claimed sender's list must hold the envelope's device with the
// envelope's identity key. Otherwise the envelope is refused (kind Damaged)
// before its one-time key is touched; when the list cannot be fetched it is
// refused with kind Network, to be tried again later.
//
// It is the only code that creates or advances sessions and the only consumer
// of this device's one-time pre-keys. It keeps nothing of its own: keys and
// sessions are read from the vault and written back on every call. Sessions
// are handled by value: copied out inside View, worked on outside the vault
// lock, and stored with putSession inside Do only after the encryption or
// decryption succeeded.
//
// Saves: encryptFor saves every advanced session in one durable save before
// it hands out a single envelope, and when that save fails it returns the
// error and leaves the sessions as they were, so no message key is ever used
// for two different messages. decryptEnvelope leaves a failed save to the
// Store (the in-memory vault keeps the new state and the next save writes it).
//
// Ownership and threads: the API and the Store are shared with the Bridge
// and the sync engine. All public calls are safe from any thread; encryptFor and
// decryptEnvelope serialise on the Messenger's own lock, held for the whole
// call (the bundle request included), so no two session changes overlap.
// The key-list notes take the vault lock alone, then the notes' own lock,
// never both at once.
// A hostile key (wrong length, low order) in a bundle or an envelope is an
// error like a bad signature: encryptFor or decryptEnvelope returns it and no
// session is stored for that device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "protocol/envelope.h"
#include "protocol/ratchet.h"
#include "core/result.h"
#include "vault/store.h"
#include "protocol/x3dh.h"

namespace zivra {

class API;  // server/api.h

// The most devices of one peer a send addresses.
inline constexpr std::size_t kMaxPeerDevices = 16;

// The devices a send addresses out of those the server lists for a peer:
// the first kMaxPeerDevices by device id, so a peer listing a thousand
// devices costs no more than one listing sixteen.
std::vector<PreKeyBundle> addressedDevices(std::vector<PreKeyBundle> bundles);

// The key lists a safety number is made of. The peer's: the devices a send
// addresses. This account's: this device with the keys it holds, whatever
// the server lists under its id, and the other devices the server lists.
std::vector<DeviceIdentity> peerKeyList(const std::vector<PreKeyBundle>& listed);
std::vector<DeviceIdentity> ownKeyList(std::int64_t device, const DeviceKeys& keys,
                                       const std::vector<PreKeyBundle>& listed);

// What the key lists seen since the last takeKeyNotes changed.
struct KeyNotes {
  std::set<std::string> changed;  // chats that got a key-change notice
  std::int64_t newDeviceAt = 0;   // when a new device of this account was seen; 0 when none
};

// What decryptEnvelope hands back: the peer as the session records it.
struct Opened {
  std::string peerUID;
  std::int64_t peerDevice = 0;
  Bytes plaintext;
};

class Messenger {
 public:
  Messenger(std::shared_ptr<API> api, std::shared_ptr<Store> store);
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // A change the sender makes in the very save that stores the sessions a
  // send advanced (the chat records the outgoing message there). An error
  // from it refuses the send like a failed save, and is returned as it is.
  // It names every chat it touches (see Touched): the sessions are the
  // Messenger's to account for.
  using ApplySending = std::function<Status(Vault&, Touched&)>;

  // One envelope text per addressed device of `peer` (the first
  // kMaxPeerDevices the server lists, by device id), keyed by
  // peerKey(peer, device). Bundles are fetched on every call; a device
  // without a session, or whose bundle names another identity key than its
  // session holds, gets a new one. The advanced sessions and `apply` go to
  // the file in one save before anything is returned; when it fails the
  // error is "не удалось сохранить данные: " + the save's text and the
  // sessions are put back as they were (what `apply` changed is the
  // caller's to undo). An error for one device ends the call with no result
  // and nothing stored.
  Result<std::map<std::string, std::string>> encryptFor(const std::string& peer,
                                                        const Bytes& plaintext,
                                                        const ApplySending& apply = {});

  // The session with the bundle's device: the stored one while it was made
  // with the bundle's identity key, else a new pending one made by X3DH (not
  // stored here). Takes no Messenger lock of its own.
  Result<SessionState> ensureSession(const DeviceKeys& keys, const std::string& peer,
                                     const PreKeyBundle& bundle);

  // What the receiver makes of an opened envelope, run on the vault inside
  // the very change that stores the advanced session: a save holds both or
  // neither, so a crash can never leave a session past a message the vault
  // does not have. It names every chat it touches (see Touched).
  using ApplyOpened = std::function<void(Vault&, const Opened&, Touched&)>;

  // Decrypts one envelope text. senderUID and senderDevice are the server's
  // record of who sent it; they name the peer of a session made on receipt,
  // so replies to that device reuse it, and such a session is made only when
  // the server lists that device with the envelope's identity key (see
  // above; the list is fetched under the Messenger's lock). A known session id is used whatever
  // the sender; a failed decryption stores nothing, except that a one-time
  // key named by a prekey envelope serves this one attempt and is gone after
  // it, whether it succeeded or not. An envelope read on a session this
  // device started ends the session's "prekey" envelopes (the peer has it),
  // in the same change that stores it. `apply` (may be empty) runs as said
  // above; `when` says whether the change is saved at once or left for the
  // caller's Store::Flush.
  Result<Opened> decryptEnvelope(std::string_view text, const std::string& senderUID = {},
                                 std::int64_t senderDevice = 0, const ApplyOpened& apply = {},
                                 Saving when = Saving::Now);

  // Compares the devices the server lists for a peer (those a send
  // addresses) with the list its chats saw before, and saves at once.
  void notePeerDevices(const std::string& peer, const std::vector<PreKeyBundle>& listed);
  // The same for this account: this device's own keys with the other devices
  // the server lists for it. Nothing before the device has keys.
  void noteOwnDevices(const std::vector<PreKeyBundle>& listed);
  // Fetches this account's list and notes it. Each fetch takes one one-time
  // key of every listed device from the server, so callers ask rarely.
  Status checkOwnDevices();
  // What the lists changed since the last call, and forgets it.
  KeyNotes takeKeyNotes();

 private:
  // Refuses a session on receipt that the claimed sender's list does not
  // vouch for, and notes that list.
  Status checkSender(const Envelope& env, const std::string& senderUID, std::int64_t senderDevice);
  std::optional<DeviceKeys> keys() const;
  Result<SessionState> acceptSession(const DeviceKeys& keys, const Envelope& env,
                                     const std::string& senderUID, std::int64_t senderDevice,
                                     const std::optional<Bytes>& oneTime);
  Status storeSending(const std::vector<SessionState>& advanced, const ApplySending& apply);

  std::shared_ptr<API> api_;
  std::shared_ptr<Store> store_;
  // Lock order across the program: the sync engine's lock, then this lock,
  // then the vault's lock, then the sync engine's login-cache lock. Held for
  // a whole encryption or decryption, the bundle request included; the vault
  // lock is only ever taken inside it, never across a network call.
  std::mutex mu_;
  // Guards notes_ alone; never held while another lock is taken.
  std::mutex notesMu_;
  KeyNotes notes_;
};

}  // namespace zivra
