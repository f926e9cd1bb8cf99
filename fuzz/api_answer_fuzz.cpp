// Every reader of the server's answers: the records the client decodes
// (sign-in, sync, conversations, envelopes, peers), the key bundles, and the
// error record of a failed request.
//
// Input: the first byte picks the reader (for the error record, also its
// status), the rest is the answer's body.
#include "server/api.h"
#include "fuzz_target.h"
#include "input_reader.h"

namespace zivra::fuzz {
namespace {

template <class T>
void decodeAs(const Bytes& body) {
  // An answer that does not read is the server's fault as the user sees it.
  auto read = readBody<T>(body);
  if (!read && read.error().kind != ErrorKind::Network) __builtin_trap();
}

// A sync answer as it streams in: cut into two pieces anywhere, the long
// texts come out the same as from the whole, and what comes out reads.
void filterAndDecode(const Bytes& body, std::size_t split) {
  auto filtered = [&](std::size_t at) {
    LongTextFilter filter(16);
    Bytes out;
    const auto* text = reinterpret_cast<const char*>(body.data());
    filter.feed(text, at, out);
    filter.feed(text + at, body.size() - at, out);
    return out;
  };
  const Bytes whole = filtered(body.size());
  if (filtered(body.empty() ? 0 : split % body.size()) != whole) __builtin_trap();
  decodeAs<SyncResponse>(whole);
}

void readError(int status, const Bytes& body) {
  const Error e = readApiError(status, body).error();
  if (e.text.empty() || e.status != status) __builtin_trap();
}

}  // namespace
}  // namespace zivra::fuzz

ZIVRA_FUZZ_TARGET(api_answer) {
  using namespace zivra;
  fuzz::InputReader in(data, size);
  const std::uint8_t pick = in.byte();
  const Bytes body = in.rest();
  switch (pick % 7) {
    case 0: fuzz::decodeAs<AuthResult>(body); break;
    case 1:
      fuzz::decodeAs<SyncResponse>(body);
      fuzz::filterAndDecode(body, pick);
      break;
    case 2: fuzz::decodeAs<ConvInfo>(body); break;
    case 3: fuzz::decodeAs<EnvelopeDTO>(body); break;
    case 4: fuzz::decodeAs<ConvPeer>(body); break;
    case 5: (void)API::readBundles(body); break;
    default: fuzz::readError(400 + pick, body); break;
  }
  return 0;
}
