// The receive road of one envelope, from the server's record to the vault:
// envelope reader, session lookup or X3DH acceptance with its one-time key,
// ratchet decryption, payload reader and the chat change.
//
// Input: a first byte whose low two bits are zero hands the rest over as the
// envelope text itself. Any other first byte picks one of Bob's unread real
// envelopes by the next byte, then rewrites its fields one by one: a field
// byte, then a length-prefixed value. Only the fields an attacker controls
// are rewritten (none of them is authenticated before the ratchet opens the
// seal), so inputs reach the decryption with everything else intact.
#include "fuzz_target.h"
#include "input_reader.h"
#include "session_pair.h"

namespace zivra::fuzz {
namespace {

void flipBits(Bytes& sealed, const Bytes& at) {
  if (sealed.empty()) return;
  for (std::size_t i = 0; i + 1 < at.size(); i += 2) sealed[at[i] % sealed.size()] ^= at[i + 1] | 1;
}

void rewrite(InputReader& in, Envelope& env, EnvelopeDTO& dto) {
  switch (in.byte() % 16) {
    case 0: env.Type = in.text(); break;
    case 1: env.SessionID = in.text(); break;
    case 2: env.IdentityKey = in.piece(); break;
    case 3: env.SigningKey = in.piece(); break;
    case 4: env.Ephemeral = in.piece(); break;
    case 5: env.OtkID = in.number(); break;
    case 6: env.SpkID = in.number(); break;
    case 7: env.Header.DhPub = in.piece(); break;
    case 8: env.Header.N = in.number(); break;
    case 9: env.Header.PN = in.number(); break;
    case 10: env.Sealed = in.piece(); break;
    case 11: flipBits(env.Sealed, in.piece()); break;
    case 12: env.Sealed.resize(std::min<std::size_t>(env.Sealed.size(), in.byte())); break;
    case 13: dto.sender = in.text(); break;
    case 14: dto.sender_device = in.number(); break;
    default: dto.seq = in.number(); break;
  }
}

}  // namespace
}  // namespace zivra::fuzz

ZIVRA_FUZZ_TARGET(envelope) {
  using namespace zivra::fuzz;
  const SessionPair& pair = sessionPair();
  pair.reset();
  InputReader in(data, size);
  const std::uint8_t mode = in.byte();
  if ((mode & 3) == 0) {
    (void)pair.engine->handleEnvelope(pair.record(in.restText()), zivra::Saving::Later);
    return 0;
  }
  zivra::Envelope env = pair.unread[in.byte() % pair.unread.size()];
  zivra::EnvelopeDTO dto = pair.record({});
  while (!in.empty()) rewrite(in, env, dto);
  dto.content = env.toJSON();
  (void)pair.engine->handleEnvelope(dto, zivra::Saving::Later);
  return 0;
}
