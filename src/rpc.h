// The page's one remote-procedure call: the result envelope every answer is
// wrapped in, and how the text arguments are read. The dispatcher itself is
// Bridge::call (rpc.cpp).
//
// An envelope is {"data":...,"ok":true} or {"error":"...","ok":false}: the
// members in byte order of their names, and a failure never carries data.
// JSON text that an operation has already produced goes into "data" as the
// value itself, never as a quoted string.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace zivra {

// The success envelope around a value.
std::string rpcResult(const nlohmann::json& data);
// The failure envelope with the error's text.
std::string rpcResult(const Error& error);
// The success envelope around JSON text produced elsewhere, embedded as is.
std::string rpcResultText(std::string_view jsonText);
// An object answer or the error.
std::string rpcResult(const Result<nlohmann::json>& result);

// Compact JSON with invalid UTF-8 replaced rather than thrown on.
std::string dumpJSON(const nlohmann::json& value);
std::string dumpJSON(const nlohmann::ordered_json& value);

// The positional argument, or empty text when the list is shorter.
const std::string& argAt(const std::vector<std::string>& args, std::size_t i);

// A base-10 signed 64-bit number: an optional sign and digits only. Anything
// else reads as 0; a number beyond the range reads as the nearest end.
std::int64_t numberArg(std::string_view text);

// The text without white space (ASCII and the Unicode space characters) at
// either end.
std::string trimSpace(std::string_view text);
// The text in lower case: ASCII and Cyrillic letters are lowered, everything
// else is kept byte for byte.
std::string lowerText(std::string_view text);

}  // namespace zivra
