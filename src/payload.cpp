/*
 * Builds and reads the JSON payloads carried inside envelopes. Each builder fills a json object
 * and dumps it compactly; nlohmann::json stores members sorted by name, so the bytes come out the
 * same whatever the order of assignment. readPayload does the reverse leniently: anything that is
 * not a JSON object is refused, and a member that is absent or of the wrong type reads as zero or
 * empty text. mediaKindOf picks "image" or "file" from a file name's extension.
 */
#include "payload.h"

#include <array>
#include <cmath>
#include <limits>

#include "crypto_prims.h"
#include "store.h"

namespace zivra {
namespace {

// nlohmann::json keeps members sorted by name, which is the order we write.
Bytes dumpPayload(const nlohmann::json& j) {
  // An indent of -1 gives no whitespace at all, and the replace handler substitutes invalid UTF-8
  // in strings instead of throwing.
  return bytesOf(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Only ASCII letters change, so the bytes of multibyte UTF-8 characters pass through untouched.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Bytes payloadText(const std::string& body, std::int64_t replyTo, std::int64_t sentAt,
                  std::int64_t ttlSec) {
  nlohmann::json j;
  j["body"] = body;
  j["reply_to"] = replyTo;
  j["sent_at"] = sentAt;
  j["ttl"] = ttlSec;
  j["ty"] = "text";
  return dumpPayload(j);
}

Bytes payloadMedia(const std::string& kind, const std::string& attachID, const Bytes& key,
                   const std::string& name, const Bytes& ad, const std::string& mime,
                   std::int64_t size) {
  nlohmann::json j;
  j["id"] = attachID;
  // Key and associated data travel as base64 under "k" and "n", where readPayload decodes them.
  j["k"] = toB64(key);
  j["mime"] = mime;
  j["n"] = toB64(ad);
  j["name"] = name;
  j["size"] = size;
  j["ty"] = kind;
  return dumpPayload(j);
}

Bytes payloadDelete(std::int64_t seq, std::int64_t sentAt) {
  nlohmann::json j;
  j["sent_at"] = sentAt;
  j["seq"] = seq;
  j["ty"] = "delete";
  return dumpPayload(j);
}

// These one-argument forms stamp the payload with the current time from nowMs.
Bytes payloadDelete(std::int64_t seq) { return payloadDelete(seq, nowMs()); }

Bytes payloadClear(std::int64_t sentAt) {
  nlohmann::json j;
  j["sent_at"] = sentAt;
  j["ty"] = "clear";
  return dumpPayload(j);
}

Bytes payloadClear() { return payloadClear(nowMs()); }

std::string mediaKindOf(std::string_view fileName) {
  // Example: "dir/Photo.JPG" leaves "Photo.JPG", whose extension lowers to ".jpg" and gives
  // "image"; "README" has no dot and gives "file".
  auto slash = fileName.find_last_of("/\\");
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "file";
  static constexpr std::array<std::string_view, 5> kImages = {".gif", ".jpg", ".jpeg", ".png",
                                                              ".webp"};
  std::string ext = asciiLower(fileName.substr(dot));
  for (auto image : kImages) {
    if (ext == image) return "image";
  }
  return "file";
}

double numOf(const nlohmann::json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// Example: 1.9 gives 1, -1.9 gives -1, 1e19 clamps to the int64 maximum.
std::int64_t intOf(const nlohmann::json& value) {
  double d = numOf(value);
  // 2^63 is exact as a double; anything at or beyond it would overflow the cast.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(d)) return 0;
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::string strOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

const nlohmann::json& memberOf(const nlohmann::json& object, std::string_view name) {
  // A static null lets a missing member come back by reference without dangling.
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(std::string(name));
  return it == object.end() ? kNull : *it;
}

std::optional<Payload> readPayload(const Bytes& plaintext) {
  // With exceptions off, malformed text yields a discarded value rather than throwing, and that
  // value is not an object.
  auto j = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;  // also covers text that is not JSON
  Payload p;
  p.ty = strOf(memberOf(j, "ty"));
  p.body = strOf(memberOf(j, "body"));
  p.seq = intOf(memberOf(j, "seq"));
  p.ttl = intOf(memberOf(j, "ttl"));
  p.id = strOf(memberOf(j, "id"));
  p.k = mustB64(strOf(memberOf(j, "k")));
  p.n = mustB64(strOf(memberOf(j, "n")));
  p.name = strOf(memberOf(j, "name"));
  p.mime = strOf(memberOf(j, "mime"));
  p.size = intOf(memberOf(j, "size"));
  return p;
}

}  // namespace zivra
