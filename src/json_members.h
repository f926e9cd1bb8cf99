// Reading single members of the protocol's JSON records (envelopes, ratchet
// headers, stored sessions) the lenient way those records are read: a missing
// or null member leaves the value as it is (empty or 0), a member of another
// JSON type is an error worded by the caller's typeError.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "result.h"

namespace zivra::members {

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

}  // namespace zivra::members
