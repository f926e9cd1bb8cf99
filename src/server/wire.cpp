#include "server/wire.h"

#include <concepts>
#include <cstring>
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

// Whatever the fault, the user learns only that the answer did not read; the
// details help no one who sees them.
Error unreadable() { return Error{std::string(kUnreadableAnswerText), 0, ErrorKind::Network}; }
Error cutShort() { return Error{std::string(kCutAnswerText), 0, ErrorKind::Network}; }

Error typeError(const members::Mismatch&) { return unreadable(); }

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

namespace {

// A parse error at the very end of the body: the answer broke off.
bool endsEarly(std::size_t position, const Bytes& body) { return position > body.size(); }

// Reads an envelope list answer, {"messages":[...], "next_cursor":N}, from the
// parser's events. Each element of "messages" is gathered as one flat object
// (its members' scalars; a member that is itself a list or record stands as
// an empty one, which no envelope member accepts), read by the same rules as
// every other record, and kept or dropped before the next one starts. So the
// memory taken is that of the envelopes kept, whatever the answer holds.
template <class List>
class EnvelopeListReader {
 public:
  explicit EnvelopeListReader(const Bytes& body) : body_(body) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool b) { return scalar(json(b)); }
  bool number_integer(json::number_integer_t n) { return scalar(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return scalar(json(n)); }
  bool number_float(json::number_float_t n, const std::string&) { return scalar(json(n)); }
  bool string(std::string& s) { return scalar(json(std::move(s))); }
  bool binary(json::binary_t&) { return refuse(); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ == 1) member_ = std::move(k);
    else if (depth_ == 3 && building_) elementKey_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    const bool cut = endsEarly(position, body_);
    // Cut at the answer limit after whole envelopes: those are real, and
    // taking them lets the next page start after them instead of failing on
    // the same cut answer for ever.
    if (cut && !out_.messages.empty() && r_.ok()) return false;
    error_ = cut ? cutShort() : unreadable();
    return false;
  }

  Result<List> result() && {
    if (error_) return std::unexpected(*error_);
    if (!r_.ok()) return std::unexpected(r_.status().error());
    return std::move(out_);
  }

 private:
  bool refuse() {
    if (!error_) error_ = unreadable();
    return false;
  }
  bool full() const { return out_.messages.size() >= kMostEnvelopes; }

  bool open(json container) {
    const int at = depth_++;
    if (at == 0) return container.is_object() || refuse();
    if (at == 1) {
      if (member_ == "messages") return (inList_ = container.is_array()) || refuse();
      if (isCursor()) return refuse();
      return true;  // a member no reader wants: its contents pass by
    }
    if (at == 2 && inList_ && !full()) {
      element_ = std::move(container);
      elementKey_.clear();
      building_ = true;
    } else if (at == 3 && building_ && element_.is_object()) {
      element_[elementKey_] = std::move(container);
    }
    return true;
  }

  bool close() {
    const int at = --depth_;
    if (at == 2 && building_) return finishElement();
    if (at == 1 && inList_) inList_ = false;
    return true;
  }

  bool scalar(json v) {
    if (depth_ == 0) return v.is_null() || refuse();
    if (depth_ == 1) {
      if (member_ == "messages") return v.is_null() || refuse();
      if (isCursor()) return readCursor(v);
      return true;
    }
    if (depth_ == 2 && inList_ && !full()) {
      element_ = std::move(v);
      return finishElement();
    }
    if (depth_ == 3 && building_ && element_.is_object()) element_[elementKey_] = std::move(v);
    return true;
  }

  bool isCursor() const {
    if constexpr (requires(List l) { l.next_cursor; }) return member_ == "next_cursor";
    return false;
  }
  bool readCursor(const json& v) {
    if constexpr (requires(List l) { l.next_cursor; }) r_.integerValue(v, "next_cursor", out_.next_cursor);
    return r_.ok();
  }

  // One element read: an envelope kept, anything without a usable id passed over.
  bool finishElement() {
    building_ = false;
    EnvelopeDTO dto;
    readRecord(r_, element_, "messages", dto);
    element_ = json();
    if (!r_.ok()) return false;
    if (dto.id >= 1) out_.messages.push_back(std::move(dto));
    return true;
  }

  const Bytes& body_;
  Reader r_{typeError};
  std::optional<Error> error_;
  List out_{};
  int depth_ = 0;
  std::string member_;       // the top record's member being read
  bool inList_ = false;      // inside the "messages" list
  bool building_ = false;    // gathering one element
  json element_;
  std::string elementKey_;
};

template <class List>
Result<List> readEnvelopeList(const Bytes& body) {
  EnvelopeListReader<List> reader(body);
  // The reader's own refusals end the parse with its error set; a false
  // without one is the parser's, already worded by parse_error.
  (void)json::sax_parse(body.begin(), body.end(), &reader);
  return std::move(reader).result();
}

}  // namespace

template <class T>
Result<T> readBody(const Bytes& body) {
  if constexpr (std::is_same_v<T, SyncResponse> || std::is_same_v<T, MessageList>) {
    return readEnvelopeList<T>(body);
  } else {
    json j;
    try {
      j = json::parse(body.begin(), body.end());
    } catch (const json::parse_error& e) {
      return std::unexpected(endsEarly(e.byte, body) ? cutShort() : unreadable());
    } catch (const json::exception&) {
      return std::unexpected(unreadable());
    }
    Reader r(typeError);
    T out{};
    readRecord(r, j, "", out);
    if (!r.ok()) return std::unexpected(r.status().error());
    return out;
  }
}

// ---------------------------------------------------------------- long texts

void LongTextFilter::keep(const char* data, std::size_t size) {
  if (over_) return;
  if (text_.size() + size > longest_) {
    over_ = true;
    std::string().swap(text_);
    return;
  }
  text_.append(data, size);
}

void LongTextFilter::close(Bytes& out) {
  if (over_) {
    constexpr std::string_view kMarkText = "\\u0001oversize";
    out.insert(out.end(), kMarkText.begin(), kMarkText.end());
  } else {
    out.insert(out.end(), text_.begin(), text_.end());
  }
  out.push_back('"');
  text_.clear();
  inText_ = escaped_ = over_ = false;
}

void LongTextFilter::feed(const char* data, std::size_t size, Bytes& out) {
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    if (!inText_) {
      const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      const char* upTo = quote ? quote + 1 : end;
      out.insert(out.end(), p, upTo);
      p = upTo;
      if (quote) inText_ = true;
      continue;
    }
    if (escaped_) {
      keep(p, 1);
      ++p;
      escaped_ = false;
      continue;
    }
    // A run of ordinary bytes at once, up to the next backslash or quote.
    const char* q = p;
    while (q < end && *q != '"' && *q != '\\') ++q;
    keep(p, static_cast<std::size_t>(q - p));
    p = q;
    if (p == end) break;
    if (*p == '\\') {
      keep(p, 1);
      escaped_ = true;
      ++p;
    } else {
      ++p;
      close(out);
    }
  }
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
