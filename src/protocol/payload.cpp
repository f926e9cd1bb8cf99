/*
 * Builds the JSON payload bytes of each message kind and reads them back. Every builder fills an
 * nlohmann::json object and hands it to dumpPayload, so the keys come out sorted whatever order
 * they are set in. readPayload parses the bytes without exceptions and pulls every known member
 * through a lenient reader, leaving absent ones at their defaults.
 */
#include "protocol/payload.h"

#include "crypto/base64.h"
#include "core/json_text.h"

namespace zivra {
namespace {

// nlohmann::json keeps members sorted by name, which is the order we write.
Bytes dumpPayload(const nlohmann::json& j) { return bytesOf(dumpJSON(j)); }

}  // namespace

Bytes payloadText(const std::string& body, std::int64_t replyTo, std::int64_t sentAt,
                  std::int64_t ttlSec, const std::string& cid) {
  nlohmann::json j;
  j["body"] = body;
  if (!cid.empty()) j["cid"] = cid;
  // Unlike cid, reply_to and ttl are written even when they are 0, so a plain text still carries
  // both.
  j["reply_to"] = replyTo;
  j["sent_at"] = sentAt;
  j["ttl"] = ttlSec;
  j["ty"] = "text";
  return dumpPayload(j);
}

Bytes payloadMedia(const std::string& kind, const std::string& attachID, const Bytes& key,
                   const std::string& name, const Bytes& ad, const std::string& mime,
                   std::int64_t size, const std::string& cid) {
  nlohmann::json j;
  if (!cid.empty()) j["cid"] = cid;
  j["id"] = attachID;
  j["k"] = toB64(key);
  j["mime"] = mime;
  // The key and the associated data go as base64 text: the 32 key bytes give 44 characters, and
  // the 12 bytes of ad give 16.
  j["n"] = toB64(ad);
  j["name"] = name;
  j["size"] = size;
  j["ty"] = kind;
  return dumpPayload(j);
}

Bytes payloadDelete(std::int64_t seq, std::int64_t sentAt, const std::string& cid) {
  nlohmann::json j;
  if (!cid.empty()) j["cid"] = cid;
  j["sent_at"] = sentAt;
  j["seq"] = seq;
  j["ty"] = "delete";
  return dumpPayload(j);
}

Bytes payloadClear(std::int64_t sentAt) {
  nlohmann::json j;
  j["sent_at"] = sentAt;
  j["ty"] = "clear";
  return dumpPayload(j);
}

Bytes payloadEdit(std::int64_t seq, const std::string& body, std::int64_t sentAt) {
  nlohmann::json j;
  j["body"] = body;
  j["sent_at"] = sentAt;
  j["seq"] = seq;
  j["ty"] = "edit";
  return dumpPayload(j);
}

Bytes payloadTyping(std::int64_t sentAt) {
  nlohmann::json j;
  j["sent_at"] = sentAt;
  j["ty"] = "typing";
  return dumpPayload(j);
}

std::optional<Payload> readPayload(const Bytes& plaintext) {
  // With exceptions off, bad input yields a discarded value rather than throwing, and a discarded
  // value is not an object.
  auto j = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;  // also covers text that is not JSON
  auto r = members::Reader<nlohmann::json>::lenient();
  Payload p;
  std::string k, n;
  r.text(j, "ty", p.ty);
  r.text(j, "body", p.body);
  r.integer(j, "seq", p.seq);
  r.integer(j, "ttl", p.ttl);
  r.text(j, "id", p.id);
  r.text(j, "k", k);
  r.text(j, "n", n);
  r.text(j, "name", p.name);
  r.text(j, "mime", p.mime);
  r.integer(j, "size", p.size);
  r.text(j, "cid", p.cid);
  r.integer(j, "reply_to", p.replyTo);
  // These are decoded only after every member is read, so a bad "k" empties p.k and leaves the
  // members already read as they are.
  p.k = mustB64(k);
  p.n = mustB64(n);
  return p;
}

}  // namespace zivra
