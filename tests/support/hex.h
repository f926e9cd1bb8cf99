// Bytes written as hexadecimal text, for known-answer vectors in tests.
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "core/bytes.h"

namespace zivra::testing {

// Two hex digits per byte, either case; a trailing odd digit is ignored.
// Not a validator: the vectors it reads are the test's own.
Bytes hex(std::string_view text);

}  // namespace zivra::testing
