/*
 * Encodes through appendStdB64 into a buffer and returns it as text.
 */
#include "std_b64.h"

#include "crypto/base64.h"

namespace zivra::testing {

std::string stdB64(const Bytes& bytes) {
  Bytes out;
  appendStdB64(out, bytes);
  return textOf(out);
}

}  // namespace zivra::testing
