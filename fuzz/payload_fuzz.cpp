// The payload reader behind a real decryption: each input is sealed as the
// plaintext of Alice's next envelope on the open session, so every input
// reaches readPayload and, when it reads, the chat change it asks for (a new
// message, an edit, a deletion, a clearing) in Bob's vault.
#include "fuzz_target.h"
#include "session_pair.h"

ZIVRA_FUZZ_TARGET(payload) {
  using namespace zivra::fuzz;
  const SessionPair& pair = sessionPair();
  pair.reset();
  const zivra::Bytes plaintext(data, data + size);
  const zivra::EnvelopeDTO dto = pair.record(pair.sealFromAlice(plaintext).toJSON());
  const bool applied = pair.engine->handleEnvelope(dto, zivra::Saving::Later);
  // The decryption is real, so only the payload reader may turn an input
  // down; a payload that reads is applied unless it is a mere signal.
  const auto read = zivra::readPayload(plaintext);
  if (read && read->ty != "read" && read->ty != "typing" && !applied) __builtin_trap();
  return 0;
}
