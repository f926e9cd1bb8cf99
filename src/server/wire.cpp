#include "server/wire.h"

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace zivra {

using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- writing

namespace {

ordered_json tree(const BundleKeys& k) {
  return ordered_json{{"registration_id", k.registration_id}, {"identity_key", k.identity_key},
                      {"signing_key", k.signing_key},         {"signed_pre_key", k.signed_pre_key},
                      {"signed_pre_key_id", k.signed_pre_key_id}, {"spk_signature", k.spk_signature}};
}

ordered_json tree(const ConvPeer& p) {
  return ordered_json{{"uid", p.uid}, {"login", p.login}, {"display_name", p.display_name}};
}

ordered_json tree(const ConvInfo& c) {
  ordered_json peers = ordered_json::array();
  for (const ConvPeer& p : c.peers) peers.push_back(tree(p));
  return ordered_json{{"id", c.id}, {"kind", c.kind}, {"last_seq", c.last_seq}, {"peers", std::move(peers)}};
}

ordered_json tree(const EnvelopeDTO& e) {
  return ordered_json{{"id", e.id},
                      {"conv", e.conv},
                      {"seq", e.seq},
                      {"sender", e.sender},
                      {"sender_device", e.sender_device},
                      {"kind", e.kind},
                      {"content", e.content},
                      {"created_at", e.created_at},
                      {"expires_at", e.expires_at}};
}

ordered_json tree(const BundleDevice& d) {
  ordered_json otk = nullptr;
  if (d.one_time_key) otk = ordered_json{{"id", d.one_time_key->id}, {"pub", d.one_time_key->pub}};
  return ordered_json{{"uid", d.uid}, {"device_id", d.device_id}, {"bundle", tree(d.bundle)}, {"one_time_key", otk}};
}

template <class T>
ordered_json list(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const T& item : items) out.push_back(tree(item));
  return out;
}

}  // namespace

std::string writeBody(const SignIn& r) {
  ordered_json j{{"login", r.login}, {"password", r.password}, {"device_id", r.device_id}};
  if (r.invite_code) j["invite_code"] = *r.invite_code;
  return dumpJSON(j);
}

std::string writeBody(const KeysUpload& r) {
  ordered_json j{{"device_id", r.device_id}, {"device_name", r.device_name}};
  ordered_json keys = tree(r.keys);
  for (const auto& [name, value] : keys.items()) j[name] = value;
  if (!r.one_time_keys.empty()) {
    ordered_json oneTime = ordered_json::object();
    for (const OneTimeKey& k : r.one_time_keys) oneTime["ec:" + std::to_string(k.id)] = k.pub;
    j["one_time_keys"] = std::move(oneTime);
  }
  return dumpJSON(j);
}

std::string writeBody(const ConversationRequest& r) { return dumpJSON(ordered_json{{"peer", r.peer}}); }

std::string writeBody(const NewMessage& r) {
  ordered_json j{{"kind", r.kind}, {"payload", ordered_json::object()}};
  for (const auto& [device, envelope] : r.payload) j["payload"][device] = envelope;
  if (r.ttl_sec != 0) j["ttl_sec"] = r.ttl_sec;
  return dumpJSON(j);
}

std::string writeBody(const AttachmentRequest& r) {
  return dumpJSON(ordered_json{{"conv_id", r.conv_id}, {"size", r.size}, {"encrypted", r.encrypted}});
}

std::string writeBody(const AuthResult& r) {
  return dumpJSON(ordered_json{{"uid", r.uid},
                               {"login", r.login},
                               {"token", r.token},
                               {"device_id", r.device_id},
                               {"is_admin", r.is_admin}});
}

std::string writeBody(const UserRecord& r) { return dumpJSON(ordered_json{{"uid", r.uid}, {"login", r.login}}); }
std::string writeBody(const UserId& r) { return dumpJSON(ordered_json{{"uid", r.uid}}); }
std::string writeBody(const ConversationId& r) { return dumpJSON(ordered_json{{"id", r.id}}); }
std::string writeBody(const MessageSeq& r) { return dumpJSON(ordered_json{{"seq", r.seq}}); }

std::string writeBody(const ConversationList& r) {
  return dumpJSON(ordered_json{{"conversations", list(r.conversations)}});
}

std::string writeBody(const MessageList& r) { return dumpJSON(ordered_json{{"messages", list(r.messages)}}); }

std::string writeBody(const SyncResponse& r) {
  return dumpJSON(ordered_json{{"messages", list(r.messages)}, {"next_cursor", r.next_cursor}});
}

std::string writeBody(const DeviceList& r) { return dumpJSON(ordered_json{{"devices", list(r.devices)}}); }

std::string writeBody(const UploadTicket& r) {
  return dumpJSON(ordered_json{{"id", r.id}, {"upload_token", r.upload_token}});
}

std::string writeBody(const Acknowledged&) { return dumpJSON(ordered_json{{"ok", true}}); }
std::string writeBody(const ErrorAnswer& r) { return dumpJSON(ordered_json{{"error", r.error}}); }

// ---------------------------------------------------------------- reading

namespace {

using Reader = members::Reader<json>;

// The JSON library's own words for a member of the wrong type, so an answer
// that does not read says the same whichever check caught it.
Error typeError(const members::Mismatch& m) {
  using members::Want;
  if (m.tooLarge) {
    return Error{"[json.exception.out_of_range.406] number out of range of a 64-bit integer", 0,
                 ErrorKind::Network};
  }
  const char* want = m.want == Want::Text      ? "string"
                     : m.want == Want::Boolean ? "boolean"
                     : m.want == Want::List    ? "array"
                     : m.want == Want::Record  ? "object"
                                               : "integer";
  return Error{std::string("[json.exception.type_error.302] type must be ") + want + ", but is " + m.found, 0,
               ErrorKind::Network};
}

// Each record's reader; `name` is the member it was found in, for the
// mismatch ("" at the top).
void readRecord(Reader& r, const json& j, const char* name, BundleKeys& out);
void readRecord(Reader& r, const json& j, const char* name, OneTimeKey& out);
void readRecord(Reader& r, const json& j, const char* name, BundleDevice& out);
void readRecord(Reader& r, const json& j, const char* name, ConvPeer& out);
void readRecord(Reader& r, const json& j, const char* name, ConvInfo& out);
void readRecord(Reader& r, const json& j, const char* name, EnvelopeDTO& out);

// One member of a record: text, integers and booleans by the reader's rules,
// records and lists of records by their readRecord.
void field(Reader& r, const json& j, const char* name, std::string& out) { r.text(j, name, out); }
void field(Reader& r, const json& j, const char* name, std::int64_t& out) { r.integer(j, name, out); }
void field(Reader& r, const json& j, const char* name, bool& out) { r.boolean(j, name, out); }

void field(Reader& r, const json& j, const char* name, BundleKeys& out) {
  const auto it = j.find(name);
  if (it != j.end()) readRecord(r, *it, name, out);
}

void field(Reader& r, const json& j, const char* name, std::optional<OneTimeKey>& out) {
  if (const json* found = r.record(j, name)) {
    OneTimeKey key;
    readRecord(r, *found, name, key);
    out = std::move(key);
  }
}

template <class T>
void field(Reader& r, const json& j, const char* name, std::vector<T>& out) {
  const json* items = r.list(j, name);
  if (!items) return;
  out.clear();
  for (const json& item : *items) {
    T value{};
    readRecord(r, item, name, value);
    out.push_back(std::move(value));
  }
}

void readRecord(Reader& r, const json& j, const char* name, BundleKeys& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "registration_id", out.registration_id);
  field(r, j, "identity_key", out.identity_key);
  field(r, j, "signing_key", out.signing_key);
  field(r, j, "signed_pre_key", out.signed_pre_key);
  field(r, j, "signed_pre_key_id", out.signed_pre_key_id);
  field(r, j, "spk_signature", out.spk_signature);
}

void readRecord(Reader& r, const json& j, const char* name, OneTimeKey& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "id", out.id);
  field(r, j, "pub", out.pub);
}

void readRecord(Reader& r, const json& j, const char* name, BundleDevice& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "uid", out.uid);
  field(r, j, "device_id", out.device_id);
  field(r, j, "bundle", out.bundle);
  field(r, j, "one_time_key", out.one_time_key);
}

void readRecord(Reader& r, const json& j, const char* name, ConvPeer& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "uid", out.uid);
  field(r, j, "login", out.login);
  field(r, j, "display_name", out.display_name);
}

void readRecord(Reader& r, const json& j, const char* name, ConvInfo& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "id", out.id);
  field(r, j, "kind", out.kind);
  field(r, j, "last_seq", out.last_seq);
  field(r, j, "peers", out.peers);
}

void readRecord(Reader& r, const json& j, const char* name, EnvelopeDTO& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "id", out.id);
  field(r, j, "conv", out.conv);
  field(r, j, "seq", out.seq);
  field(r, j, "sender", out.sender);
  field(r, j, "sender_device", out.sender_device);
  field(r, j, "kind", out.kind);
  field(r, j, "content", out.content);
  field(r, j, "created_at", out.created_at);
  field(r, j, "expires_at", out.expires_at);
}

// The answers, read from the top of the body.
void readRecord(Reader& r, const json& j, const char* name, AuthResult& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "uid", out.uid);
  field(r, j, "login", out.login);
  field(r, j, "token", out.token);
  field(r, j, "device_id", out.device_id);
  field(r, j, "is_admin", out.is_admin);
}

void readRecord(Reader& r, const json& j, const char* name, UserRecord& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "uid", out.uid);
  field(r, j, "login", out.login);
}

void readRecord(Reader& r, const json& j, const char* name, UserId& out) {
  if (r.isRecord(j, name)) field(r, j, "uid", out.uid);
}

void readRecord(Reader& r, const json& j, const char* name, ConversationId& out) {
  if (r.isRecord(j, name)) field(r, j, "id", out.id);
}

void readRecord(Reader& r, const json& j, const char* name, MessageSeq& out) {
  if (r.isRecord(j, name)) field(r, j, "seq", out.seq);
}

void readRecord(Reader& r, const json& j, const char* name, ConversationList& out) {
  if (r.isRecord(j, name)) field(r, j, "conversations", out.conversations);
}

void readRecord(Reader& r, const json& j, const char* name, MessageList& out) {
  if (r.isRecord(j, name)) field(r, j, "messages", out.messages);
}

void readRecord(Reader& r, const json& j, const char* name, SyncResponse& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "messages", out.messages);
  field(r, j, "next_cursor", out.next_cursor);
}

void readRecord(Reader& r, const json& j, const char* name, DeviceList& out) {
  if (r.isRecord(j, name)) field(r, j, "devices", out.devices);
}

void readRecord(Reader& r, const json& j, const char* name, UploadTicket& out) {
  if (!r.isRecord(j, name)) return;
  field(r, j, "id", out.id);
  field(r, j, "upload_token", out.upload_token);
}

}  // namespace

template <class T>
Result<T> readBody(const Bytes& body) {
  json j;
  try {
    j = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return fail(ErrorKind::Network, e.what());
  }
  Reader r(typeError);
  T out{};
  readRecord(r, j, "", out);
  if (!r.ok()) return std::unexpected(r.status().error());
  return out;
}

template Result<AuthResult> readBody(const Bytes&);
template Result<UserRecord> readBody(const Bytes&);
template Result<UserId> readBody(const Bytes&);
template Result<ConversationId> readBody(const Bytes&);
template Result<MessageSeq> readBody(const Bytes&);
template Result<ConvPeer> readBody(const Bytes&);
template Result<ConvInfo> readBody(const Bytes&);
template Result<ConversationList> readBody(const Bytes&);
template Result<EnvelopeDTO> readBody(const Bytes&);
template Result<MessageList> readBody(const Bytes&);
template Result<SyncResponse> readBody(const Bytes&);
template Result<DeviceList> readBody(const Bytes&);
template Result<UploadTicket> readBody(const Bytes&);

}  // namespace zivra
