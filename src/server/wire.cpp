#include "server/wire.h"

#include <concepts>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace zivra {

using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- members

namespace {

// One member of a record: its name on the wire and where its value lives.
template <class T>
struct Member {
  const char* name;
  T* value;
};

template <class T>
Member<T> m(const char* name, T& value) {
  return {name, &value};
}

template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// Every record's members in the order they stand on the wire: the one list
// both the writer and the reader walk. (The requests the client alone writes
// with a shape of their own, KeysUpload and NewMessage, have writers below.)
template <Is<SignIn> R>
auto membersOf(R& r) {
  return std::tuple{m("login", r.login), m("password", r.password), m("device_id", r.device_id),
                    m("invite_code", r.invite_code)};
}
template <Is<BundleKeys> R>
auto membersOf(R& r) {
  return std::tuple{m("registration_id", r.registration_id), m("identity_key", r.identity_key),
                    m("signing_key", r.signing_key),         m("signed_pre_key", r.signed_pre_key),
                    m("signed_pre_key_id", r.signed_pre_key_id), m("spk_signature", r.spk_signature)};
}
template <Is<OneTimeKey> R>
auto membersOf(R& r) {
  return std::tuple{m("id", r.id), m("pub", r.pub)};
}
template <Is<ConversationRequest> R>
auto membersOf(R& r) {
  return std::tuple{m("peer", r.peer)};
}
template <Is<AttachmentRequest> R>
auto membersOf(R& r) {
  return std::tuple{m("conv_id", r.conv_id), m("size", r.size), m("encrypted", r.encrypted)};
}
template <Is<AuthResult> R>
auto membersOf(R& r) {
  return std::tuple{m("uid", r.uid), m("login", r.login), m("token", r.token), m("device_id", r.device_id),
                    m("is_admin", r.is_admin)};
}
template <Is<UserRecord> R>
auto membersOf(R& r) {
  return std::tuple{m("uid", r.uid), m("login", r.login)};
}
template <Is<UserId> R>
auto membersOf(R& r) {
  return std::tuple{m("uid", r.uid)};
}
template <Is<ConversationId> R>
auto membersOf(R& r) {
  return std::tuple{m("id", r.id)};
}
template <Is<MessageSeq> R>
auto membersOf(R& r) {
  return std::tuple{m("seq", r.seq)};
}
template <Is<ConvPeer> R>
auto membersOf(R& r) {
  return std::tuple{m("uid", r.uid), m("login", r.login), m("display_name", r.display_name)};
}
template <Is<ConvInfo> R>
auto membersOf(R& r) {
  return std::tuple{m("id", r.id), m("kind", r.kind), m("last_seq", r.last_seq), m("peers", r.peers)};
}
template <Is<ConversationList> R>
auto membersOf(R& r) {
  return std::tuple{m("conversations", r.conversations)};
}
template <Is<EnvelopeDTO> R>
auto membersOf(R& r) {
  return std::tuple{m("id", r.id),
                    m("conv", r.conv),
                    m("seq", r.seq),
                    m("sender", r.sender),
                    m("sender_device", r.sender_device),
                    m("kind", r.kind),
                    m("content", r.content),
                    m("created_at", r.created_at),
                    m("expires_at", r.expires_at)};
}
template <Is<MessageList> R>
auto membersOf(R& r) {
  return std::tuple{m("messages", r.messages)};
}
template <Is<SyncResponse> R>
auto membersOf(R& r) {
  return std::tuple{m("messages", r.messages), m("next_cursor", r.next_cursor)};
}
template <Is<BundleDevice> R>
auto membersOf(R& r) {
  return std::tuple{m("uid", r.uid), m("device_id", r.device_id), m("bundle", r.bundle),
                    m("one_time_key", r.one_time_key)};
}
template <Is<DeviceList> R>
auto membersOf(R& r) {
  return std::tuple{m("devices", r.devices)};
}
template <Is<UploadTicket> R>
auto membersOf(R& r) {
  return std::tuple{m("id", r.id), m("upload_token", r.upload_token)};
}
template <Is<Acknowledged> R>
auto membersOf(R& r) {
  return std::tuple{m("ok", r.ok)};
}
template <Is<ErrorAnswer> R>
auto membersOf(R& r) {
  return std::tuple{m("error", r.error)};
}

template <class R>
concept Record = requires(R& r) { membersOf(r); };

// ---------------------------------------------------------------- writing

template <Record R>
ordered_json tree(const R& record);

void put(ordered_json& j, const char* name, const std::string& v) { j[name] = v; }
void put(ordered_json& j, const char* name, std::int64_t v) { j[name] = v; }
void put(ordered_json& j, const char* name, bool v) { j[name] = v; }
// Left out when absent: the server's default stands.
void put(ordered_json& j, const char* name, const std::optional<std::string>& v) {
  if (v) j[name] = *v;
}
// Written as null when absent: the reader tells "none left" from an old server.
void put(ordered_json& j, const char* name, const std::optional<OneTimeKey>& v) {
  j[name] = v ? tree(*v) : ordered_json(nullptr);
}
template <Record R>
void put(ordered_json& j, const char* name, const R& v) {
  j[name] = tree(v);
}
template <Record R>
void put(ordered_json& j, const char* name, const std::vector<R>& items) {
  ordered_json list = ordered_json::array();
  for (const R& item : items) list.push_back(tree(item));
  j[name] = std::move(list);
}

template <Record R>
ordered_json tree(const R& record) {
  ordered_json j = ordered_json::object();
  std::apply([&](auto... member) { (put(j, member.name, *member.value), ...); }, membersOf(record));
  return j;
}

template <Record R>
std::string text(const R& record) {
  return dumpJSON(tree(record));
}

}  // namespace

std::string writeBody(const SignIn& r) { return text(r); }

std::string writeBody(const KeysUpload& r) {
  // The bundle's members sit beside the device's, not in a record of their own.
  ordered_json j{{"device_id", r.device_id}, {"device_name", r.device_name}};
  const ordered_json keys = tree(r.keys);
  for (const auto& [name, value] : keys.items()) j[name] = value;
  if (!r.one_time_keys.empty()) {
    ordered_json oneTime = ordered_json::object();
    for (const OneTimeKey& k : r.one_time_keys) oneTime["ec:" + std::to_string(k.id)] = k.pub;
    j["one_time_keys"] = std::move(oneTime);
  }
  return dumpJSON(j);
}

std::string writeBody(const NewMessage& r) {
  ordered_json j{{"kind", r.kind}, {"payload", ordered_json::object()}};
  for (const auto& [device, envelope] : r.payload) j["payload"][device] = envelope;
  if (r.ttl_sec != 0) j["ttl_sec"] = r.ttl_sec;
  return dumpJSON(j);
}

std::string writeBody(const ConversationRequest& r) { return text(r); }
std::string writeBody(const AttachmentRequest& r) { return text(r); }
std::string writeBody(const AuthResult& r) { return text(r); }
std::string writeBody(const UserRecord& r) { return text(r); }
std::string writeBody(const UserId& r) { return text(r); }
std::string writeBody(const ConversationId& r) { return text(r); }
std::string writeBody(const MessageSeq& r) { return text(r); }
std::string writeBody(const ConversationList& r) { return text(r); }
std::string writeBody(const MessageList& r) { return text(r); }
std::string writeBody(const SyncResponse& r) { return text(r); }
std::string writeBody(const DeviceList& r) { return text(r); }
std::string writeBody(const UploadTicket& r) { return text(r); }
std::string writeBody(const Acknowledged& r) { return text(r); }
std::string writeBody(const ErrorAnswer& r) { return text(r); }

// ---------------------------------------------------------------- reading

namespace {

using Reader = members::Reader<json>;

// The JSON library's own words for a member of the wrong type, so an answer
// that does not read says the same whichever check caught it.
Error typeError(const members::Mismatch& mismatch) {
  using members::Want;
  if (mismatch.tooLarge) {
    return Error{"[json.exception.out_of_range.406] number out of range of a 64-bit integer", 0,
                 ErrorKind::Network};
  }
  const char* want = mismatch.want == Want::Text      ? "string"
                     : mismatch.want == Want::Boolean ? "boolean"
                     : mismatch.want == Want::List    ? "array"
                     : mismatch.want == Want::Record  ? "object"
                                                      : "integer";
  return Error{std::string("[json.exception.type_error.302] type must be ") + want + ", but is " + mismatch.found,
               0, ErrorKind::Network};
}

// A record found as `name` ("" at the top): every member by the reader's
// rules; null reads as an empty record.
template <Record R>
void readRecord(Reader& r, const json& j, const char* name, R& out);

void field(Reader& r, const json& j, const char* name, std::string& out) { r.text(j, name, out); }
void field(Reader& r, const json& j, const char* name, std::int64_t& out) { r.integer(j, name, out); }
void field(Reader& r, const json& j, const char* name, bool& out) { r.boolean(j, name, out); }
void field(Reader& r, const json& j, const char* name, std::optional<OneTimeKey>& out) {
  if (const json* found = r.record(j, name)) {
    OneTimeKey key;
    readRecord(r, *found, name, key);
    out = std::move(key);
  }
}
template <Record R>
void field(Reader& r, const json& j, const char* name, R& out) {
  const auto it = j.find(name);
  if (it != j.end()) readRecord(r, *it, name, out);
}
template <Record R>
void field(Reader& r, const json& j, const char* name, std::vector<R>& out) {
  const json* items = r.list(j, name);
  if (!items) return;
  out.clear();
  for (const json& item : *items) {
    R value{};
    readRecord(r, item, name, value);
    out.push_back(std::move(value));
  }
}

template <Record R>
void readRecord(Reader& r, const json& j, const char* name, R& out) {
  if (!r.isRecord(j, name)) return;
  std::apply([&](auto... member) { (field(r, j, member.name, *member.value), ...); }, membersOf(out));
}

}  // namespace

std::string readErrorText(const Bytes& body) {
  const json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object()) return {};
  const auto it = j.find("error");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
