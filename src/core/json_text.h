// The program's one way to write JSON text and its one lenient reader of
// single members, for every JSON record it reads or writes.
//
// Writing: compact, with invalid UTF-8 replaced by U+FFFD rather than thrown
// on, whether the value keeps its members sorted (json) or in insertion order
// (ordered_json); appendJSONString for text written straight into bytes.
//
// Reading: members::Reader, one set of rules for every record: a missing or
// null member leaves the value as it is (empty or 0); a member of another
// JSON type is either an error worded by the caller (records whose shape is
// known: envelopes, sessions, the vault, the server's answers) or read as
// empty (message payloads, which other clients write as they see fit).
//
// The functions are pure and safe on any thread; a Reader belongs to the one
// thread reading one record.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra {

std::string dumpJSON(const nlohmann::json& value);
std::string dumpJSON(const nlohmann::ordered_json& value);

// Appends text as a JSON string, quotes included, with invalid UTF-8
// replaced by U+FFFD: for a record written straight into its bytes (the
// vault, rewritten whole on every change) rather than through a JSON value.
void appendJSONString(Bytes& out, std::string_view text);

// The length of the valid UTF-8 sequence at p (avail bytes readable), or
// minus the length of the longest prefix that could have started one (at
// least 1): what a single replacement character stands for.
int utf8Step(const unsigned char* p, std::size_t avail);

namespace members {

// What a reader wanted where a member held another JSON type.
enum class Want { Text, Integer, Number, Boolean, List, Record };

struct Mismatch {
  std::string member;  // the member's name; for an entry, its list's or map's
  Want want;
  const char* found;  // the JSON type it held, as nlohmann names it
  bool tooLarge;      // an integer, but beyond the signed 64-bit range
};

// Words a mismatch: its text and kind are the caller's.
using TypeError = Error (*)(const Mismatch&);

// Reads members of JSON objects one after another. A missing or null member
// always leaves the value as it is (empty or 0). What a member of another
// JSON type does depends on how the reader is made:
//   Reader(typeError): strict. The first mismatch is kept, worded by
//     typeError, and reported by status(); reads after it change nothing that
//     matters, so callers read on and check once. Integers must be JSON
//     integers within the signed 64-bit range.
//   Reader::lenient(): the member reads as empty text, 0 or false, as other
//     clients read the records they exchange; any JSON number is an integer
//     member's value, through a double, truncated toward zero and saturated
//     at the 64-bit range.
template <class Json>
class Reader {
 public:
  explicit Reader(TypeError typeError) : typeError_(typeError) {}
  static Reader lenient() { return Reader(nullptr); }

  bool ok() const { return !error_; }
  Status status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }
  // Records a mismatch found by the caller's own rule (a strict reader only).
  void refuse(const Mismatch& m) {
    if (typeError_ && !error_) error_ = typeError_(m);
  }

  void text(const Json& obj, const std::string& name, std::string& out) {
    if (const Json* v = find(obj, name)) textValue(*v, name, out);
  }
  void integer(const Json& obj, const std::string& name, std::int64_t& out) {
    if (const Json* v = find(obj, name)) integerValue(*v, name, out);
  }
  void boolean(const Json& obj, const std::string& name, bool& out) {
    const Json* v = find(obj, name);
    if (!v) return;
    if (v->is_boolean()) out = v->template get<bool>();
    else mismatch(*v, name, Want::Boolean);
  }
  // The member when it is an object (list: an array); nullptr when it is
  // missing, null or of another type.
  const Json* record(const Json& obj, const std::string& name) { return shaped(obj, name, Want::Record); }
  const Json* list(const Json& obj, const std::string& name) { return shaped(obj, name, Want::List); }

  // The same rules for a value already in hand (an entry of a list or map);
  // `name` is the member it belongs to, for the mismatch.
  void textValue(const Json& v, const std::string& name, std::string& out) {
    if (v.is_string()) out = v.template get_ref<const std::string&>();
    else if (!v.is_null()) mismatch(v, name, Want::Text);
  }
  void integerValue(const Json& v, const std::string& name, std::int64_t& out) {
    if (v.is_null()) return;
    if (!typeError_) out = truncated(v);
    else if (!v.is_number_integer()) mismatch(v, name, Want::Integer);
    else if (!fitsInt64(v)) refuse(Mismatch{name, Want::Integer, v.type_name(), true});
    else out = v.template get<std::int64_t>();
  }
  // Whether the value is a record to read members from: null reads as an
  // empty one, anything else but an object is a mismatch.
  bool isRecord(const Json& v, const std::string& name) {
    if (v.is_object()) return true;
    if (!v.is_null()) mismatch(v, name, Want::Record);
    return false;
  }

 private:
  static const Json* find(const Json& obj, const std::string& name) {
    auto it = obj.find(name);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  const Json* shaped(const Json& obj, const std::string& name, Want want) {
    const Json* v = find(obj, name);
    if (!v || (want == Want::Record ? v->is_object() : v->is_array())) return v;
    mismatch(*v, name, want);
    return nullptr;
  }
  void mismatch(const Json& v, const std::string& name, Want want) {
    refuse(Mismatch{name, want, v.type_name(), false});
  }
  static bool fitsInt64(const Json& v) {
    return !v.is_number_unsigned() ||
           v.template get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
  }
  static std::int64_t truncated(const Json& v) {
    if (!v.is_number()) return 0;
    const double d = v.template get<double>();
    // 2^63 is exact as a double; anything at or beyond it would overflow the cast.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isnan(d)) return 0;
    if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (d < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }

  TypeError typeError_;
  std::optional<Error> error_;
};

}  // namespace members

}  // namespace zivra
