// The receiving end of a real conversation, for the targets that drive the
// receive road (envelope reader, X3DH acceptance, one-time keys, ratchet,
// payload reader, vault changes) with inputs that get past the first checks.
//
// Bob's vault holds his device keys, two one-time keys, a chat with Alice and
// the session Alice opened with her first envelope. Alice's sending side is
// kept beside it, together with real envelopes Bob has not read yet: one on
// the open session, one after a ratchet turn, and the first envelope of a
// second session that uses Bob's other one-time key.
//
// The vault file lives in the process's scratch folder and inputs change the
// vault in memory only (Saving::Later, never flushed); the server client
// points at an address that refuses at once, so a login lookup costs one
// refused connection. Made once per process on first use and never
// destroyed; one fuzzing thread uses it at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/api.h"
#include "protocol/envelope.h"
#include "messaging/messenger.h"
#include "protocol/ratchet.h"
#include "vault/store.h"
#include "messaging/sync.h"

namespace zivra::fuzz {

struct SessionPair {
  std::shared_ptr<Store> store;  // Bob's
  std::shared_ptr<API> api;
  std::shared_ptr<Messenger> messenger;
  std::shared_ptr<SyncEngine> engine;  // never started: inputs go to handleEnvelope
  Vault base;                          // Bob's vault as the set-up left it
  SessionState alice;                  // Alice's side of the open session
  DeviceKeys aliceKeys;
  std::int64_t bobSignedPreKeyID = 0;
  std::vector<Envelope> unread;        // real envelopes for Bob, in the order above
  std::string aliceUID = "u-alice";
  std::int64_t aliceDevice = 2;
  std::string conv = "c-alice-bob";

  // Puts Bob's vault back as the set-up left it, so every input starts alike.
  void reset() const;
  // The server's record of an envelope from Alice in the chat.
  EnvelopeDTO record(std::string content, std::int64_t seq = 40) const;
  // An envelope on the open session carrying `plaintext`, sealed from a copy
  // of Alice's side: every call gives the next message Bob expects.
  Envelope sealFromAlice(const Bytes& plaintext) const;
};

const SessionPair& sessionPair();

}  // namespace zivra::fuzz
