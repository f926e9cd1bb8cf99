// The program's one way to write JSON text and its one lenient reader of
// single members, for every JSON record it reads or writes.
//
// Writing: compact, with invalid UTF-8 replaced by U+FFFD rather than thrown
// on, whether the value keeps its members sorted (json) or in insertion order
// (ordered_json).
//
// Reading: a missing or null member leaves the value as it is (empty or 0); a
// member of another JSON type is an error worded by the caller's typeError.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"

namespace zivra {

std::string dumpJSON(const nlohmann::json& value);
std::string dumpJSON(const nlohmann::ordered_json& value);

namespace members {

using TypeError = Error (*)(const std::string& member, const char* want);

template <class Json>
Status readText(const Json& obj, const std::string& name, std::string& out, TypeError typeError) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(typeError(name, "a string"));
  out = it->template get<std::string>();
  return {};
}

template <class Json>
Status readInt(const Json& obj, const std::string& name, std::int64_t& out, TypeError typeError) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  const bool fits = it->is_number_integer() &&
                    !(it->is_number_unsigned() &&
                      it->template get<std::uint64_t>() >
                          std::uint64_t(std::numeric_limits<std::int64_t>::max()));
  if (!fits) return std::unexpected(typeError(name, "a 64-bit integer"));
  out = it->template get<std::int64_t>();
  return {};
}

}  // namespace members

}  // namespace zivra
