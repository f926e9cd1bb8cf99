// The bodies that travel between the client and the messaging server, each
// defined once, with its one JSON writer and, for what the client reads, its
// one reader. The client (server/api.h) writes the requests and reads the
// answers; the dev server reads the requests by its own stricter rules and
// writes the answers through the writers here, so neither side can drift from
// the other's member names, order or types.
//
// Writing: compact JSON text with the members in the order given here, which
// is the order both sides have always put on the wire; invalid UTF-8 in text
// is replaced, never thrown on.
//
// Reading (answers only): a member that is missing or null keeps its default,
// and so does a record given as null; a member of the wrong JSON type, an
// integer beyond 64 bits or a body that is not JSON is an error of kind
// Network (an answer that cannot be read), worded in Russian for the user
// (kCutAnswerText for a body that breaks off, kUnreadableAnswerText for any
// other fault); the JSON library's own words never leave this file. readBody
// is defined for every answer record below and for nothing else.
//
// Envelope lists (SyncResponse, MessageList) are read as they parse, one
// envelope at a time, so reading takes memory for the envelopes kept and not
// for the answer's whole tree: an element whose id is below 1 is no envelope
// and is passed over, and at most kMostEnvelopes are kept (the server gives
// the rest again after the last id kept). A list that breaks off after whole
// envelopes (an answer cut at the client's limit) gives those envelopes, so
// the next request starts after them. LongTextFilter keeps the body itself
// small as it streams in.
//
// Pure functions over values; safe on any thread. No JSON library types in
// this header: it is included by much of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra {

// ---- requests (the client writes them, the dev server reads them)

// POST /v1/auth/register (with an invite code, even an empty one) and
// POST /v1/auth/login (without).
struct SignIn {
  std::string login;
  std::string password;
  std::int64_t device_id = 0;
  std::optional<std::string> invite_code;
};

// A device's public keys: the /v1/keys upload's members and its answer's
// "bundle" record.
struct BundleKeys {
  std::int64_t registration_id = 0;
  std::string identity_key;
  std::string signing_key;
  std::string signed_pre_key;
  std::int64_t signed_pre_key_id = 0;
  std::string spk_signature;
};

struct OneTimeKey {
  std::int64_t id = 0;
  std::string pub;
};

// PUT /v1/keys: the bundle's members beside the device's, and the one-time
// keys as an object named "ec:ID" (left out when there are none).
struct KeysUpload {
  std::int64_t device_id = 0;
  std::string device_name;
  BundleKeys keys;
  std::vector<OneTimeKey> one_time_keys;
};

// POST /v1/conversations.
struct ConversationRequest {
  std::string peer;
};

// POST /v1/conversations/ID/messages: payload maps "uid/device" to that
// device's envelope text; a ttl_sec of 0 is left out (the server's default).
struct NewMessage {
  std::string kind;
  std::map<std::string, std::string> payload;
  std::int64_t ttl_sec = 0;
};

// POST /v1/attachments.
struct AttachmentRequest {
  std::string conv_id;
  std::int64_t size = 0;
  bool encrypted = true;
};

// ---- answers (the dev server writes them, the client reads them)

// The answer to a sign-in.
struct AuthResult {
  std::string uid;
  std::string login;
  std::string token;
  std::int64_t device_id = 0;
  bool is_admin = false;
};

// GET /v1/me.
struct UserRecord {
  std::string uid;
  std::string login;
};

// GET /v1/lookup.
struct UserId {
  std::string uid;
};

// The answer to POST /v1/conversations.
struct ConversationId {
  std::string id;
};

// The answer to a sent message: its sequence number in the conversation.
struct MessageSeq {
  std::int64_t seq = 0;
};

struct ConvPeer {
  std::string uid;
  std::string login;
  std::string display_name;
};

struct ConvInfo {
  std::string id;
  std::string kind;
  std::int64_t last_seq = 0;
  std::vector<ConvPeer> peers;
};

// GET /v1/conversations.
struct ConversationList {
  std::vector<ConvInfo> conversations;
};

// One stored envelope as the server hands it to one device; expires_at 0 is
// never.
struct EnvelopeDTO {
  std::int64_t id = 0;
  std::string conv;
  std::int64_t seq = 0;
  std::string sender;
  std::int64_t sender_device = 0;
  std::string kind;
  std::string content;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

// GET /v1/conversations/ID/messages.
struct MessageList {
  std::vector<EnvelopeDTO> messages;
};

// GET /v1/sync.
struct SyncResponse {
  std::vector<EnvelopeDTO> messages;
  std::int64_t next_cursor = 0;
};

// One device of GET /v1/keys/UID; one_time_key is written as null when the
// device has none left.
struct BundleDevice {
  std::string uid;
  std::int64_t device_id = 0;
  BundleKeys bundle;
  std::optional<OneTimeKey> one_time_key;
};

struct DeviceList {
  std::vector<BundleDevice> devices;
};

// The answer to POST /v1/attachments.
struct UploadTicket {
  std::string id;
  std::string upload_token;
};

// {"ok": true}: an answer with nothing more to say.
struct Acknowledged {
  bool ok = true;
};

// The body of every refusal.
struct ErrorAnswer {
  std::string error;
};

// ---- reading envelope lists

inline constexpr std::string_view kCutAnswerText = "ответ сервера оборван";
inline constexpr std::string_view kUnreadableAnswerText = "ответ сервера не читается";

// The most envelopes one answer is read for.
inline constexpr std::size_t kMostEnvelopes = 1000;
// The longest JSON string an envelope list answer is kept with (as it stands
// on the wire, escapes included): an envelope's content is bounded at 512 KiB.
inline constexpr std::size_t kLongestText = 512u << 10;
// What stands in for a string LongTextFilter cut out; as an envelope's
// content it marks the envelope as one too large to keep.
inline constexpr std::string_view kOversizeMark = "\x01oversize";

// Passes a JSON text on as it streams in, chunk by chunk, with each string
// longer than `longest` bytes replaced by kOversizeMark; nothing outside
// strings changes, so the result parses as the original would. One filter per
// body; not thread-safe.
class LongTextFilter {
 public:
  explicit LongTextFilter(std::size_t longest = kLongestText) : longest_(longest) {}
  void feed(const char* data, std::size_t size, Bytes& out);

 private:
  void keep(const char* data, std::size_t size);
  void close(Bytes& out);

  std::size_t longest_;
  bool inText_ = false;
  bool escaped_ = false;  // the last byte inside the string was an unpaired backslash
  bool over_ = false;     // the current string passed `longest_`
  std::string text_;      // the current string so far, while short enough to keep
};

// ---- the JSON forms

std::string writeBody(const SignIn& r);
std::string writeBody(const KeysUpload& r);
std::string writeBody(const ConversationRequest& r);
std::string writeBody(const NewMessage& r);
std::string writeBody(const AttachmentRequest& r);
std::string writeBody(const AuthResult& r);
std::string writeBody(const UserRecord& r);
std::string writeBody(const UserId& r);
std::string writeBody(const ConversationId& r);
std::string writeBody(const MessageSeq& r);
std::string writeBody(const ConversationList& r);
std::string writeBody(const MessageList& r);
std::string writeBody(const SyncResponse& r);
std::string writeBody(const DeviceList& r);
std::string writeBody(const UploadTicket& r);
std::string writeBody(const Acknowledged& r);
std::string writeBody(const ErrorAnswer& r);

// The text of a refusal's ErrorAnswer: empty unless the body is a JSON object
// whose "error" member is text. Never fails: any body may come with an error
// status, and the caller falls back on the body itself.
std::string readErrorText(const Bytes& body);

// An answer's body read as T: AuthResult, UserRecord, UserId, ConversationId,
// MessageSeq, ConvPeer, ConvInfo, ConversationList, EnvelopeDTO, MessageList,
// SyncResponse, DeviceList or UploadTicket.
template <class T>
Result<T> readBody(const Bytes& body);

}  // namespace zivra
