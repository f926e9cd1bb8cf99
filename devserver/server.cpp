/*
 * Turns HTTP requests into Repo calls: mount installs a per-address rate check, JSON-shaped error
 * handlers and the route table, wrapping each Service member with plain or authed. Handlers
 * validate the JSON body or query through the helpers in the anonymous namespace, each of which
 * returns a Result carrying an HTTP status and client text on refusal, and write turns the final
 * Result into the response. authed resolves the bearer token to a Caller through the repo before
 * the handler runs. Password hashing, token creation and token digests happen here, outside the
 * repo lock, and sign-in attempts are counted per login by signIns_.
 */
#include "server.h"

#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/wire.h"

namespace zivra::devserver {
namespace {

using nlohmann::json;

// Checked only by parseObject, so larger JSON bodies answer 413; attachment bytes are bounded
// instead by the server's payload limit set in mount.
constexpr std::size_t kMaxJsonBody = 4 * 1024 * 1024;
// 24 * 60 * 60 = 86400 seconds, used by ttlOf when ttl_sec is absent or null.
constexpr std::int64_t kDefaultTtlSec = 24 * 60 * 60;
// Beyond ten years a lifetime is forever in practice, and capping it keeps
// the expiry time far away from overflowing.
constexpr std::int64_t kMaxTtlSec = 10LL * 365 * 24 * 60 * 60;
// Page size for history when the query has no limit; kMaxPage caps both history pages and each
// sync answer.
constexpr std::int64_t kDefaultHistory = 50;
constexpr std::int64_t kMaxPage = 500;
// Checked against the entry count before any entry is parsed.
constexpr std::size_t kMaxOneTimeKeys = 1000;
constexpr std::size_t kMaxKindLength = 32;
// 60000 ms window handed to signIns_ together with options.loginAttempts.
constexpr std::int64_t kSignInWindowMs = 60 * 1000;

// These texts go to clients verbatim as the error text.
constexpr const char* kLoginRule = "login must be 3-32 characters: lowercase latin letters, digits and _";
constexpr const char* kPasswordRule = "password must be at least 10 characters";
constexpr const char* kBadCredentials = "invalid login or password";
constexpr const char* kTooMany = "too many requests";


// A successful answer: one of the wire's answer records.
template <class Record>
Reply answer(const Record& record) {
  // Success always answers 200 with the record serialised by writeBody.
  return Reply{200, writeBody(record)};
}

std::string errorBody(const std::string& text) { return writeBody(ErrorAnswer{text}); }

// Size is in bytes, which equals characters here because only ASCII is accepted; "ab" is too short
// and "Alice" fails on the capital letter.
bool validLogin(std::string_view login) {
  if (login.size() < 3 || login.size() > 32) return false;
  for (char c : login) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The size check comes before parsing; parse with exceptions disabled yields a discarded value
// instead of throwing, and arrays or scalars are refused as well.
Result<json> parseObject(const httplib::Request& req) {
  if (req.body.size() > kMaxJsonBody) return fail("request too large", 413);
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return fail("invalid JSON: expected an object", 400);
  return body;
}

// An integer that fits a signed 64-bit value; anything else (fractions,
// text, huge unsigned values) is not one.
std::optional<std::int64_t> asInt64(const json& v) {
  // Non-negative integers arrive as unsigned, so they are range-checked here: 9223372036854775808
  // is refused, while floats such as 1.0 are neither unsigned nor integer and fall through to
  // nullopt.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Decimal digits only, written the shortest way, so that "2" and "02" can
// never name the same thing twice.
std::optional<std::int64_t> canonicalNumber(std::string_view text) {
  // from_chars refuses empty text, a leading '+' or spaces, and reports overflow; "-5" parses but
  // fails value < 0, and "007" parses as 7 but fails the round trip through to_string.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

Result<std::string> requiredText(const json& body, const char* name) {
  auto it = body.find(name);
  // An empty string counts the same as a missing or non-text member.
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return fail(std::string(name) + " must be non-empty text", 400);
  }
  return it->get<std::string>();
}

Result<std::int64_t> requiredInt(const json& body, const char* name) {
  auto it = body.find(name);
  // Missing and non-integer values get the same message.
  std::optional<std::int64_t> v = it == body.end() ? std::nullopt : asInt64(*it);
  if (!v) return fail(std::string(name) + " must be an integer", 400);
  return *v;
}

// A device id: absent means device 1.
Result<std::int64_t> deviceIdOf(const json& body) {
  auto it = body.find("device_id");
  // Null counts as absent; device 0 is accepted.
  if (it == body.end() || it->is_null()) return 1;
  auto v = asInt64(*it);
  if (!v || *v < 0) return fail("device_id must be a non-negative integer", 400);
  return *v;
}

// Query parameter as a non-negative integer, or the fallback when absent.
Result<std::int64_t> queryInt(const httplib::Request& req, const char* name, std::int64_t fallback) {
  // A present but empty parameter fails canonicalNumber and answers 400 rather than taking the
  // fallback.
  if (!req.has_param(name)) return fallback;
  auto v = canonicalNumber(req.get_param_value(name));
  if (!v) return fail(std::string(name) + " must be a non-negative integer", 400);
  return *v;
}

Result<std::vector<OneTimeKey>> oneTimeKeysOf(const json& body) {
  std::vector<OneTimeKey> keys;
  auto it = body.find("one_time_keys");
  if (it == body.end() || it->is_null()) return keys;
  if (!it->is_object()) return fail("one_time_keys must be an object", 400);
  // Refused before iterating, so at most kMaxOneTimeKeys entries are ever parsed.
  if (it->size() > kMaxOneTimeKeys) return fail("too many one_time_keys", 400);
  for (const auto& [name, value] : it->items()) {
    std::string_view n = name;
    // Names must be "ec:" plus a canonical number: "ec:7" gives id 7, while "ec:07" or "7" fail
    // the whole upload at the first bad entry.
    auto id = n.starts_with("ec:") ? canonicalNumber(n.substr(3)) : std::nullopt;
    if (!id || !value.is_string() || value.get_ref<const std::string&>().empty()) {
      return fail("one_time_keys: invalid entry " + name, 400);
    }
    keys.push_back({*id, value.get<std::string>()});
  }
  return keys;
}

Result<KeysUpload> keysUploadOf(const json& body, const Caller& caller) {
  auto it = body.find("device_id");
  // A non-integer device_id also counts as a mismatch, because an empty optional never equals the
  // caller's id.
  if (it != body.end() && !it->is_null() && asInt64(*it) != caller.deviceId) {
    return fail("device_id does not match the signed-in device", 400);
  }
  KeysUpload upload;
  // The device always comes from the token, whatever the body says.
  upload.device_id = caller.deviceId;
  auto name = body.find("device_name");
  if (name != body.end() && !name->is_null()) {
    if (!name->is_string()) return fail("device_name must be text", 400);
    upload.device_name = name->get<std::string>();
  }
  BundleKeys& k = upload.keys;
  // Each pair maps a JSON member to the BundleKeys field it fills; the first missing or empty one
  // fails the upload.
  for (auto [member, field] : {std::pair{"identity_key", &k.identity_key}, std::pair{"signing_key", &k.signing_key},
                               std::pair{"signed_pre_key", &k.signed_pre_key},
                               std::pair{"spk_signature", &k.spk_signature}}) {
    auto v = requiredText(body, member);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  // Same pattern for the integer fields, via requiredInt.
  for (auto [member, field] :
       {std::pair{"registration_id", &k.registration_id}, std::pair{"signed_pre_key_id", &k.signed_pre_key_id}}) {
    auto v = requiredInt(body, member);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  auto keys = oneTimeKeysOf(body);
  if (!keys) return std::unexpected(keys.error());
  upload.one_time_keys = std::move(*keys);
  return upload;
}

// "uid/device" naming one device, with the device id in canonical decimal.
Result<std::vector<Delivery>> deliveriesOf(const json& body) {
  auto it = body.find("payload");
  if (it == body.end() || !it->is_object() || it->empty()) return fail("payload must be a non-empty object", 400);
  std::vector<Delivery> out;
  for (const auto& [key, value] : it->items()) {
    // The last slash splits the key, so "a/b/3" gives uid "a/b" and device 3; "alice/" fails the
    // number check and "/3" fails slash == 0, which would leave an empty uid.
    auto slash = key.rfind('/');
    auto device = slash == std::string::npos ? std::nullopt : canonicalNumber(std::string_view(key).substr(slash + 1));
    if (!device || slash == 0) return fail("payload: invalid device key " + key, 400);
    if (!value.is_string()) return fail("payload: envelope for " + key + " must be text", 400);
    out.push_back({key.substr(0, slash), *device, value.get<std::string>()});
  }
  return out;
}

// Absent (or null) means the default day; <= 0 means no expiry.
Result<std::int64_t> ttlOf(const json& body) {
  // Only an upper bound is checked; zero and negative values pass and mean no expiry.
  auto it = body.find("ttl_sec");
  if (it == body.end() || it->is_null()) return kDefaultTtlSec;
  auto v = asInt64(*it);
  if (!v) return fail("ttl_sec must be an integer", 400);
  if (*v > kMaxTtlSec) return fail("ttl_sec is too large", 400);
  return *v;
}

std::string bearerToken(const httplib::Request& req) {
  const std::string& h = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The header must be longer than "Bearer ", so a bare scheme yields empty text; the scheme match
  // is case-sensitive, and a missing header also gives empty text, which authenticate answers with
  // 401.
  if (h.size() <= kScheme.size() || std::string_view(h).substr(0, kScheme.size()) != kScheme) return {};
  return h.substr(kScheme.size());
}

// Supplies the error text for answers the HTTP library produces itself, via the error handler in
// mount.
const char* reasonFor(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request too large";
    case 414: return "request too long";
    case 429: return kTooMany;
    default: return status >= 500 ? "internal error" : "request failed";
  }
}

void writeError(httplib::Response& res, const Error& e) {
  // Statuses below 400 are raised to 400, so a refusal never looks like success.
  res.status = e.status >= 400 ? e.status : 400;
  res.set_content(errorBody(e.text), "application/json");
}

void write(httplib::Response& res, const Result<Reply>& r) {
  // Success copies the reply's own status, body and content type.
  if (!r) return writeError(res, r.error());
  res.status = r->status;
  res.set_content(r->body, r->contentType.c_str());
}

}  // namespace

// A database open failure is passed straight back, so a Service only exists over an open database.
Result<std::unique_ptr<Service>> Service::open(const Options& options, Clock nowMs) {
  auto db = Db::open(options.dbPath);
  if (!db) return std::unexpected(db.error());
  return std::make_unique<Service>(options, std::move(*db), std::move(nowMs));
}

// The repo and both rate limiters share one clock; invites are re-added on every start, and
// addInvites keeps the state of known codes, so spent codes stay spent.
Service::Service(const Options& options, Db db, Clock nowMs)
    : options_(options),
      repo_(std::move(db), nowMs),
      requests_(options.rateLimit, nowMs),
      signIns_(options.loginAttempts, kSignInWindowMs, nowMs) {
  repo_.addInvites(options.invites);
}

// The lambda captures this, so the Service must outlive the server it is mounted on.
httplib::Server::Handler Service::plain(Plain handler) {
  return [this, handler](const httplib::Request& req, httplib::Response& res) { write(res, (this->*handler)(req)); };
}

// An authentication failure is answered here and the handler is never called.
httplib::Server::Handler Service::authed(Authed handler) {
  return [this, handler](const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req);
    if (!caller) return writeError(res, caller.error());
    write(res, (this->*handler)(req, *caller));
  };
}

void Service::mount(httplib::Server& http) {
  // This limit applies to every body, JSON included; parseObject then applies the tighter
  // kMaxJsonBody.
  http.set_payload_max_length(kMaxAttachmentBytes);
  // Runs before routing for every request, health checks included; a refused address gets 429 and
  // reaches no handler.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (requests_.admit(req.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
    writeError(res, Error{kTooMany, 429});
    return httplib::Server::HandlerResponse::Handled;
  });
  // Answers that the library itself produces (unknown path, oversized body)
  // get the same JSON error shape as ours.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The empty-body check keeps the text already written by writeError.
    if (res.body.empty()) res.set_content(errorBody(reasonFor(res.status)), "application/json");
  });
  // The exception text goes only to stderr; the client always sees a generic 500.
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::cerr << "zivra-devserver: " << req.method << " " << req.path << ": " << e.what() << "\n";
    } catch (...) {
      std::cerr << "zivra-devserver: " << req.method << " " << req.path << ": unknown failure\n";
    }
    writeError(res, Error{"internal error", 500});
  });

  // Health needs no token and bypasses plain and write.
  http.Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(writeBody(Acknowledged{}), "application/json");
  });
  http.Post("/v1/auth/register", plain(&Service::registerAccount));
  http.Post("/v1/auth/login", plain(&Service::login));
  http.Post("/v1/auth/logout", authed(&Service::logout));
  http.Get("/v1/me", authed(&Service::me));
  http.Get("/v1/lookup", authed(&Service::lookup));
  http.Put("/v1/keys", authed(&Service::putKeys));
  // The capture group is one path segment without slashes, read by handlers as req.matches[1].
  http.Get(R"(/v1/keys/([^/]+))", authed(&Service::getKeys));
  http.Post("/v1/conversations", authed(&Service::openConversation));
  http.Get("/v1/conversations", authed(&Service::listConversations));
  http.Post(R"(/v1/conversations/([^/]+)/messages)", authed(&Service::sendMessage));
  http.Get(R"(/v1/conversations/([^/]+)/messages)", authed(&Service::listMessages));
  http.Get("/v1/sync", authed(&Service::sync));
  http.Post("/v1/attachments", authed(&Service::newAttachment));
  // Uploads are plain because the X-Upload-Token header authorises them, not a bearer token.
  http.Put(R"(/v1/attachments/([^/]+))", plain(&Service::uploadAttachment));
  http.Get(R"(/v1/attachments/([^/]+))", authed(&Service::downloadAttachment));
}

// An empty token never reaches the repo; lookups go by digest, so the raw token is not what the
// repo holds.
Result<Caller> Service::authenticate(const httplib::Request& req) {
  std::string token = bearerToken(req);
  if (!token.empty()) {
    if (auto caller = repo_.callerOf(tokenDigest(token))) return *caller;
  }
  return fail("unauthorized", 401);
}

// The raw token appears only in this answer; the repo keeps its digest.
Reply Service::signedIn(const Account& account, std::int64_t deviceId) {
  std::string token = newToken();
  repo_.addToken(tokenDigest(token), account, deviceId);
  return answer(AuthResult{account.uid, account.login, token, deviceId, account.isAdmin});
}

Result<Reply> Service::registerAccount(const httplib::Request& req) {
  auto body = parseObject(req);
  if (!body) return std::unexpected(body.error());
  auto login = body->find("login");
  if (login == body->end() || !login->is_string() || !validLogin(login->get_ref<const std::string&>())) {
    return fail(kLoginRule, 400);
  }
  auto password = body->find("password");
  // Length is counted in bytes of the UTF-8 text.
  if (password == body->end() || !password->is_string() || password->get_ref<const std::string&>().size() < 10) {
    return fail(kPasswordRule, 400);
  }
  auto device = deviceIdOf(*body);
  if (!device) return std::unexpected(device.error());
  std::string invite;
  auto code = body->find("invite_code");
  if (code != body->end() && !code->is_null()) {
    if (!code->is_string()) return fail("invite_code must be text", 400);
    invite = code->get<std::string>();
  }
  // Refused before the costly hash; when invites are not required, any given code is ignored
  // because nullptr is passed below.
  if (options_.inviteRequired && invite.empty()) return fail("invite code required", 403);

  // Hashing is the slow part; it runs before the database lock is taken.
  PasswordHash hash = hashPassword(password->get_ref<const std::string&>(), options_.pbkdf2Iterations);
  // The repo can still refuse here, for instance a taken login or a spent invite, after hashing
  // has run.
  auto account = repo_.createAccount(login->get<std::string>(), hash, options_.inviteRequired ? &invite : nullptr);
  if (!account) return std::unexpected(account.error());
  return signedIn(*account, *device);
}

Result<Reply> Service::login(const httplib::Request& req) {
  auto body = parseObject(req);
  if (!body) return std::unexpected(body.error());
  auto login = body->find("login");
  auto password = body->find("password");
  if (login == body->end() || !login->is_string() || password == body->end() || !password->is_string()) {
    return fail("login and password must be text", 400);
  }
  auto device = deviceIdOf(*body);
  if (!device) return std::unexpected(device.error());
  const std::string& name = login->get_ref<const std::string&>();
  // Checked before the lookup; an unknown login and a wrong password both count as a failure and
  // share one 401 text.
  if (signIns_.blocked(name)) return fail(kTooMany, 429);
  auto stored = repo_.credentialsOf(name);
  if (!stored || !passwordMatches(password->get_ref<const std::string&>(), stored->second)) {
    signIns_.failed(name);
    return fail(kBadCredentials, 401);
  }
  signIns_.succeeded(name);
  return signedIn(stored->first, *device);
}

Result<Reply> Service::logout(const httplib::Request& req, const Caller&) {
  // Revokes exactly the token that authenticate just resolved.
  repo_.revokeToken(tokenDigest(bearerToken(req)));
  return answer(Acknowledged{});
}

Result<Reply> Service::me(const httplib::Request& req, const Caller& caller) {
  // Without a uid parameter the caller's own record is returned.
  if (!req.has_param("uid")) return answer(UserRecord{caller.account.uid, caller.account.login});
  auto account = repo_.accountByUid(req.get_param_value("uid"));
  if (!account) return fail("user not found", 404);
  return answer(UserRecord{account->uid, account->login});
}

Result<Reply> Service::lookup(const httplib::Request& req, const Caller&) {
  // An absent login parameter is looked up as empty text.
  auto account = repo_.accountByLogin(req.get_param_value("login"));
  if (!account) return fail("user not found", 404);
  return answer(UserId{account->uid});
}

Result<Reply> Service::putKeys(const httplib::Request& req, const Caller& caller) {
  auto body = parseObject(req);
  if (!body) return std::unexpected(body.error());
  auto upload = keysUploadOf(*body, caller);
  if (!upload) return std::unexpected(upload.error());
  repo_.putKeys(caller, *upload);
  return answer(Acknowledged{});
}

Result<Reply> Service::getKeys(const httplib::Request& req, const Caller&) {
  // Each fetch spends the listed one-time keys, so repeated fetches hand out fresh ones.
  auto devices = repo_.takeBundles(req.matches[1]);
  if (!devices) return std::unexpected(devices.error());
  return answer(DeviceList{std::move(*devices)});
}

Result<Reply> Service::openConversation(const httplib::Request& req, const Caller& caller) {
  auto body = parseObject(req);
  if (!body) return std::unexpected(body.error());
  auto peer = requiredText(*body, "peer");
  if (!peer) return std::unexpected(peer.error());
  auto id = repo_.openDirect(caller, *peer);
  if (!id) return std::unexpected(id.error());
  return answer(ConversationId{*id});
}

Result<Reply> Service::listConversations(const httplib::Request&, const Caller& caller) {
  return answer(ConversationList{repo_.conversations(caller)});
}

Result<Reply> Service::sendMessage(const httplib::Request& req, const Caller& caller) {
  auto body = parseObject(req);
  if (!body) return std::unexpected(body.error());
  auto kind = requiredText(*body, "kind");
  if (!kind) return std::unexpected(kind.error());
  // The limit is in bytes.
  if (kind->size() > kMaxKindLength) return fail("kind is too long", 400);
  auto deliveries = deliveriesOf(*body);
  if (!deliveries) return std::unexpected(deliveries.error());
  auto ttl = ttlOf(*body);
  if (!ttl) return std::unexpected(ttl.error());
  // The conversation id comes from the path; membership is checked by the repo.
  auto seq = repo_.send(caller, req.matches[1], *kind, *deliveries, *ttl);
  if (!seq) return std::unexpected(seq.error());
  return answer(MessageSeq{*seq});
}

Result<Reply> Service::listMessages(const httplib::Request& req, const Caller& caller) {
  auto limit = queryInt(req, "limit", kDefaultHistory);
  if (!limit) return std::unexpected(limit.error());
  // limit=0 is refused, while large values are clamped at the call below, for example limit=2000
  // becomes 500; before=0 means no upper bound.
  if (*limit < 1) return fail("limit must be at least 1", 400);
  auto before = queryInt(req, "before", 0);
  if (!before) return std::unexpected(before.error());
  auto list = repo_.history(caller, req.matches[1], *before, std::min(*limit, kMaxPage));
  if (!list) return std::unexpected(list.error());
  return answer(MessageList{std::move(*list)});
}

Result<Reply> Service::sync(const httplib::Request& req, const Caller& caller) {
  auto after = queryInt(req, "after_id", 0);
  if (!after) return std::unexpected(after.error());
  auto list = repo_.sync(caller, *after, kMaxPage);
  // The next cursor is the last envelope's id, or after_id unchanged when nothing arrived:
  // after_id=40 with envelopes 41..45 gives next 45.
  const std::int64_t next = list.empty() ? *after : list.back().id;
  return answer(SyncResponse{std::move(list), next});
}

Result<Reply> Service::newAttachment(const httplib::Request& req, const Caller& caller) {
  auto body = parseObject(req);
  if (!body) return std::unexpected(body.error());
  auto conv = requiredText(*body, "conv_id");
  if (!conv) return std::unexpected(conv.error());
  auto size = requiredInt(*body, "size");
  if (!size) return std::unexpected(size.error());
  // Allowed sizes run from 0 to kMaxAttachmentBytes inclusive.
  if (*size < 0) return fail("size must not be negative", 400);
  if (*size > kMaxAttachmentBytes) return fail("file too large", 413);
  // Attachments count as encrypted unless the body says false.
  bool encrypted = true;
  auto flag = body->find("encrypted");
  if (flag != body->end() && !flag->is_null()) {
    if (!flag->is_boolean()) return fail("encrypted must be true or false", 400);
    encrypted = flag->get<bool>();
  }
  // The raw upload token goes to the client once; the repo stores only its digest for
  // uploadAttachment to match.
  std::string token = newToken();
  auto id = repo_.createAttachment(caller, *conv, *size, encrypted, tokenDigest(token));
  if (!id) return std::unexpected(id.error());
  return answer(UploadTicket{*id, token});
}

Result<Reply> Service::uploadAttachment(const httplib::Request& req) {
  const std::string& token = req.get_header_value("X-Upload-Token");
  // An empty header is refused before the repo is touched.
  if (token.empty()) return fail("invalid upload token", 403);
  // The repo matches the digest and the declared size and accepts the bytes only once.
  auto done = repo_.uploadAttachment(req.matches[1], tokenDigest(token), req.body);
  if (!done) return std::unexpected(done.error());
  return answer(Acknowledged{});
}

Result<Reply> Service::downloadAttachment(const httplib::Request& req, const Caller& caller) {
  auto data = repo_.attachment(caller, req.matches[1]);
  if (!data) return std::unexpected(data.error());
  // Raw bytes go out as octet-stream rather than a JSON record.
  return Reply{200, std::move(*data), "application/octet-stream"};
}

}  // namespace zivra::devserver
