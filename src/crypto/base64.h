// Byte strings as base64 text, in the two forms the program's JSON uses.
//
// The protocol's own JSON (envelopes, payloads, bundles, sessions, session
// ids) is written URL-safe without "=" padding and read in either alphabet.
// The byte fields the vault writes itself are the standard alphabet with "="
// padding; the vault's sealed contents are its largest value, so that form is
// appended to the output in place rather than built as text first.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra {

// URL-safe alphabet, no "=" padding.
std::string toB64(const Bytes& bytes);
// Reads URL-safe unpadded first, then standard padded; on failure of both, the
// standard decoder's error.
Result<Bytes> fromB64(std::string_view text);
// The bytes the standard decoder produced before it met an error (all of them
// when the text decodes): for members whose decoding errors are ignored.
Bytes fromB64Lenient(std::string_view text);
// fromB64 with any error turned into an empty result.
Bytes mustB64(std::string_view text);

// Standard alphabet with "=" padding, appended to out.
void appendStdB64(Bytes& out, const Bytes& bytes);
// The same text written at out, which has room for stdB64Size(bytes.size())
// characters: for writers that manage their own buffer.
std::size_t stdB64Size(std::size_t byteCount);
void encodeStdB64(const Bytes& bytes, std::uint8_t* out);
// Reads the standard padded form only.
Result<Bytes> fromStdB64(std::string_view text);
// fromStdB64 of the text at buffer[offset, offset + length), decoded over the
// buffer itself: the bytes end up at its start and it is cut to their
// length. For the vault's sealed contents, so opening needs no second buffer
// of their size. After an error the buffer's content is unspecified.
Status decodeStdB64InPlace(Bytes& buffer, std::size_t offset, std::size_t length);

}  // namespace zivra
