// Text helpers the whole program shares: trimming, lower case, hex, and
// reading a decimal number from text that came from outside.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace zivra {

// The text without white space (ASCII and the Unicode space characters) at
// either end.
std::string trimSpace(std::string_view text);

// The text without ASCII white space at either end, for HTTP's own lines:
// any other byte there is the server's words and stays.
std::string trimASCIISpace(std::string_view text);

// The text in lower case: ASCII and Cyrillic letters are lowered, everything
// else is kept byte for byte.
std::string lowerText(std::string_view text);

// Only the ASCII letters lowered: for names the protocol and HTTP define
// (header values, file extensions).
std::string asciiLower(std::string_view text);

// A base-10 signed 64-bit number: an optional sign and digits only. Anything
// else reads as 0; a number beyond the range reads as the nearest end.
std::int64_t numberArg(std::string_view text);

// Lower-case hexadecimal, high half of each byte first.
std::string hexOf(const Bytes& bytes);

}  // namespace zivra
