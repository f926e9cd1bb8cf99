#include "protocol/envelope.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "core/json_text.h"

namespace zivra {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json headerObject(const Bytes& ratchetPub, std::int64_t n, std::int64_t pn) {
  ordered_json h = ordered_json::object();
  h["k"] = toB64(ratchetPub);
  h["n"] = n;
  h["pn"] = pn;
  return h;
}

// --- Reading ------------------------------------------------------------------
// Peers may leave members out or send null; both read as empty. A member of
// the wrong JSON type (an integer given as text or as 1.5) is refused rather
// than guessed at.

Error typeError(const members::Mismatch& m) {
  const char* want = m.want == members::Want::Text     ? "a string"
                     : m.want == members::Want::Number ? "a number"
                                                       : "a 64-bit integer";
  return Error{"json: envelope member \"" + m.member + "\" is not " + want, 0, ErrorKind::Damaged};
}

using Reader = members::Reader<json>;

Result<json> parseJSON(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // Not only syntax: a number such as 1E400 is out_of_range, and a peer's
    // text must never throw past a function that returns a Result.
    return fail(ErrorKind::Damaged, std::string("json: ") + e.what());
  }
}

// The version is carried, never examined: any JSON number passes.
void checkNumber(Reader& r, const json& obj, const std::string& name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null() || it->is_number()) return;
  r.refuse(members::Mismatch{name, members::Want::Number, it->type_name(), false});
}

Result<RatchetHeader> headerFromJSON(const json& j) {
  RatchetHeader h;
  if (j.is_null()) return h;
  if (!j.is_object()) return fail(ErrorKind::Damaged, "json: the ratchet header is not an object");
  std::string k;
  Reader r(typeError);
  r.text(j, "k", k);
  r.integer(j, "n", h.N);
  r.integer(j, "pn", h.PN);
  if (!r.ok()) return std::unexpected(r.status().error());
  auto key = fromB64(k);
  if (!key) return std::unexpected(key.error());
  h.DhPub = std::move(*key);
  return h;
}

// The members as they arrive, before any base64 is decoded.
struct RawEnvelope {
  std::string t, sid, ik, sk, ek, c;
  std::int64_t otk = 0, spk = 0;
};

Result<RawEnvelope> readMembers(const json& j) {
  RawEnvelope r;
  if (!j.is_object() && !j.is_null()) return fail(ErrorKind::Damaged, "json: an envelope must be an object");
  if (j.is_null()) return r;
  Reader read(typeError);
  checkNumber(read, j, "v");
  read.text(j, "t", r.t);
  read.text(j, "sid", r.sid);
  read.text(j, "ik", r.ik);
  read.text(j, "sk", r.sk);
  read.text(j, "ek", r.ek);
  read.integer(j, "otk", r.otk);
  read.integer(j, "spk", r.spk);
  read.text(j, "c", r.c);
  if (!read.ok()) return std::unexpected(read.status().error());
  return r;
}

}  // namespace

std::string encodeHeader(const Bytes& ratchetPub, std::int64_t n, std::int64_t pn) {
  return dumpJSON(headerObject(ratchetPub, n, pn));
}

std::string Envelope::toJSON() const {
  ordered_json j = ordered_json::object();
  j["v"] = 1;
  j["t"] = Type;
  j["sid"] = SessionID;
  j["ik"] = toB64(IdentityKey);
  j["sk"] = toB64(SigningKey);
  j["ek"] = toB64(Ephemeral);
  j["otk"] = OtkID;
  j["spk"] = SpkID;
  j["h"] = headerObject(Header.DhPub, Header.N, Header.PN);
  j["c"] = toB64(Sealed);
  return dumpJSON(j);
}

Result<RatchetHeader> decodeHeader(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return std::unexpected(j.error());
  return headerFromJSON(*j);
}

Result<Envelope> parseEnvelope(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return std::unexpected(j.error());
  auto raw = readMembers(*j);
  if (!raw) return std::unexpected(raw.error());

  // The header has no text to read when its member is absent; null is an
  // empty header.
  auto h = j->find("h");
  if (h == j->end()) return fail(ErrorKind::Damaged, "json: the envelope has no ratchet header");
  auto header = headerFromJSON(*h);
  if (!header) return std::unexpected(header.error());

  auto ik = fromB64(raw->ik);
  if (!ik) return std::unexpected(ik.error());
  // The signing and ephemeral keys are checked where they are used; a broken
  // text keeps what decoded before the fault.
  Bytes sk = fromB64Lenient(raw->sk);
  Bytes ek = fromB64Lenient(raw->ek);
  auto c = fromB64(raw->c);
  if (!c) return std::unexpected(c.error());

  Envelope env;
  env.Type = std::move(raw->t);
  env.SessionID = std::move(raw->sid);
  env.IdentityKey = std::move(*ik);
  env.SigningKey = std::move(sk);
  env.Ephemeral = std::move(ek);
  env.OtkID = raw->otk;
  env.SpkID = raw->spk;
  env.Header = std::move(*header);
  env.Sealed = std::move(*c);
  return env;
}

}  // namespace zivra
