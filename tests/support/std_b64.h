// Bytes as standard padded base64 text, for files and records a test builds
// by hand in the form the vault writes. Stateless; safe from any thread.
#pragma once

#include <string>

#include "core/bytes.h"

namespace zivra::testing {

// appendStdB64's encoding, as text.
std::string stdB64(const Bytes& bytes);

}  // namespace zivra::testing
