/*
 * Turns calls on the messaging server into HTTP exchanges and their answers into typed results or
 * worded errors. Each JSON call takes a consistent copy of base and token under the mutex, then
 * builds an HttpRequest in exchange and sends it with sendHttp without holding any lock. It
 * reports a 401 to a token-bearing request through the session-refused callback, treats 3xx as
 * failure, and turns 400 and above into an Error through readApiError and word. The endpoint
 * methods escape ids and queries with pathEscape and queryEscape, encode bodies with writeBody,
 * and decode answers with readBody. Attachment transfers build their own requests with a longer
 * time-out and a size bound.
 */
#include "server/api.h"

#include <array>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "core/text.h"

namespace zivra {

// ---------------------------------------------------------------- texts

namespace {

// The user-facing text paired with the error kind chosen for it, so that humanError and
// apiError::error always agree.
struct Worded {
  std::string text;
  ErrorKind kind;
};

// The kind of an answer's status where no message row has decided it.
ErrorKind kindOfStatus(long status) {
  // Used where no message row matched and for attachment transfers, which have no table; for
  // example 429 gives Limited, 503 gives Server, and 418 falls through to Invalid.
  if (status == 401) return ErrorKind::Auth;
  if (status == 404) return ErrorKind::NotFound;
  if (status == 409) return ErrorKind::Conflict;
  if (status == 429) return ErrorKind::Limited;
  if (status >= 500) return ErrorKind::Server;
  return ErrorKind::Invalid;
}

// Chooses the wording in a fixed order: message rows first, then the status-only cases 401, 413
// and 500 and above, then the server's own text, and last a generic line with the number.
Worded word(int status, std::string_view message) {
  struct Row {
    std::string_view needle;
    std::string_view text;
    ErrorKind kind;
  };
  // Message tests come first: a 401 that says "invalid login or password" is a
  // wrong password, not an expired sign-in.
  static constexpr std::array<Row, 7> kByMessage{{
      {"invite code required", "для регистрации нужен код приглашения", ErrorKind::Invalid},
      {"invalid or already used invite code", "код приглашения неверный или уже использован",
       ErrorKind::Invalid},
      {"login already taken", "этот логин уже занят", ErrorKind::Conflict},
      {"login must be 3-32", "логин: 3–32 символа, латиница в нижнем регистре, цифры и _",
       ErrorKind::Invalid},
      {"password must be at least 10", "пароль аккаунта — минимум 10 символов", ErrorKind::Invalid},
      {"invalid login or password", "неверный логин или пароль", ErrorKind::Auth},
      {"too many", "слишком много попыток, попробуйте позже", ErrorKind::Limited},
  }};
  // This is a substring search in table order, so the first row whose needle occurs anywhere in
  // the message wins, whatever the status is.
  for (const Row& row : kByMessage) {
    if (message.find(row.needle) != std::string_view::npos) return {std::string(row.text), row.kind};
  }
  // An unmatched 401 is treated as an expired sign-in; a 401 saying "invalid login or password"
  // never reaches this line.
  if (status == 401) return {"сессия истекла — войдите заново", ErrorKind::Auth};
  if (status == 413) return {"файл слишком большой для сервера", ErrorKind::Invalid};
  if (status >= 500) return {"ошибка на сервере, попробуйте ещё раз", ErrorKind::Server};
  // For example, status 418 with message "teapot" passes the text through unchanged as Foreign,
  // while the same status with an empty message gets the generic line with 418 and kind Invalid.
  if (!message.empty()) return {std::string(message), ErrorKind::Foreign};
  return {"сервер ответил кодом " + std::to_string(status), kindOfStatus(status)};
}

}  // namespace

std::string humanError(int status, std::string_view message) { return word(status, message).text; }

// Keeps the HTTP status in the Error so callers such as lookup can branch on it, for example on
// 404.
Error apiError::error() const {
  Worded w = word(Status, Msg);
  return Error{std::move(w.text), Status, w.kind};
}

std::string apiError::text() const { return humanError(Status, Msg); }

namespace {

// These are the RFC 3986 unreserved characters, which both escapes keep as they are.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes upper-case hex, high nibble first: '/' (0x2F) gives 2 and 15, so the output is "%2F".
void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

// This is form encoding: "a b&c" becomes "a+b%26c". Bytes of 0x80 and above, such as UTF-8
// continuation bytes, are percent-encoded one by one.
std::string queryEscape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

// Unlike queryEscape, a space becomes "%20" and "+" is kept, so "a/b:c d" becomes "a%2Fb:c%20d".
std::string pathEscape(std::string_view segment) {
  // Sub-delimiters that cannot end or split a segment stay readable; "/", "?",
  // "#", ";" and "," are encoded so the id stays one segment.
  constexpr std::string_view kKept = "$&+:=@";
  std::string out;
  for (unsigned char c : segment) {
    if (isUnreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- key bundles

namespace {

// The three fixed keys go through mustB64, and a text that does not decode reads as empty there;
// only the one-time key can be dropped.
PreKeyBundle toBundle(const BundleDevice& d) {
  PreKeyBundle b;
  b.UID = d.uid;
  b.DeviceID = d.device_id;
  b.Registration = d.bundle.registration_id;
  b.IdentityKey = mustB64(d.bundle.identity_key);
  b.SigningKey = mustB64(d.bundle.signing_key);
  b.SignedPreKey = mustB64(d.bundle.signed_pre_key);
  b.SignedPreKeyID = d.bundle.signed_pre_key_id;
  b.SignedPreKeySig = mustB64(d.bundle.spk_signature);
  if (d.one_time_key) {
    b.OneTimeKeyID = d.one_time_key->id;
    // A key text that decodes under neither alphabet leaves the bundle without
    // a one-time key, so the agreement runs on the other three.
    if (auto key = fromB64(d.one_time_key->pub)) b.OneTimeKey = std::move(*key);
  }
  return b;
}

}  // namespace

// ---------------------------------------------------------------- transport

namespace {

// A header value from outside (a token) must not be able to add headers.
bool headerSafe(std::string_view value) {
  // The explicit length of 3 is needed to include the NUL byte, which a plain literal would end
  // at.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A redirect's target is never asked; the answer itself is the failure.
std::unexpected<Error> redirected(const HttpAnswer& a) {
  // The status line goes into the text, and the kind is Network rather than one from kindOfStatus.
  return fail(ErrorKind::Network, "сервер ответил кодом " + a.statusLine, static_cast<int>(a.status));
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

constexpr std::string_view kNoConnection = "нет связи с сервером: ";

// A request that was never sent failed on the library's reading of the
// address and keeps its words as they are; one that was sent found no server
// or lost it.
Error withoutAnswer(Error e, std::string_view prefixWhenSent) {
  // Only Network errors get the prefix. The upload and download paths pass an empty prefix, so
  // their texts stay as sendHttp gave them.
  if (e.kind == ErrorKind::Network) e.text.insert(0, prefixWhenSent);
  return e;
}

}  // namespace

// ---------------------------------------------------------------- API

namespace {
std::string withoutTrailingSlashes(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}
}  // namespace

API::API(std::string_view server) : base_(withoutTrailingSlashes(server)) {}

std::string API::base() const {
  std::lock_guard lock(mu_);
  return base_;
}
void API::setBase(std::string_view server) {
  std::string base = withoutTrailingSlashes(server);
  std::lock_guard lock(mu_);
  base_ = std::move(base);
}
std::string API::token() const {
  std::lock_guard lock(mu_);
  return token_;
}
void API::setToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}
std::int64_t API::device() const {
  std::lock_guard lock(mu_);
  return device_;
}
void API::setDevice(std::int64_t device) {
  std::lock_guard lock(mu_);
  device_ = device;
}

void API::setOnSessionRefused(std::function<void()> onRefused) {
  std::lock_guard lock(mu_);
  onSessionRefused_ = std::move(onRefused);
}

// Requests sent without a token, such as login and register, never report. The callback is copied
// under the lock and called outside it, so it may call setToken or setOnSessionRefused without
// deadlocking on the non-recursive mutex.
void API::noteStatus(long status, const std::string& token) const {
  if (status != 401 || token.empty()) return;
  std::function<void()> told;
  {
    std::lock_guard lock(mu_);
    told = onSessionRefused_;
  }
  if (told) told();
}

void API::cancel() { cancel_.request_stop(); }
bool API::cancelled() const { return cancel_.stop_requested(); }

// A single locked read, so one request never pairs the base of one sign-in with the token of
// another.
API::Settings API::settings() const {
  std::lock_guard lock(mu_);
  return Settings{base_, token_};
}

Result<Bytes> API::doRequest(std::string_view method, std::string_view path,
                             const std::optional<Bytes>& body, std::stop_token stop) const {
  return exchange(method, path, body, std::move(stop), {});
}

Result<Bytes> API::exchange(std::string_view method, std::string_view path, const std::optional<Bytes>& body,
                            std::stop_token stop, BodyFilter filter) const {
  // Taken once at the start; changes made by a sign-in during the request affect only later
  // requests.
  const Settings s = settings();
  HttpRequest x;
  x.bodyFilter = std::move(filter);
  x.method = method;
  x.url = s.base + std::string(path);
  // The pointer refers into the caller's optional, which outlives the synchronous sendHttp call
  // below.
  x.body = body ? &*body : nullptr;
  x.timeoutSeconds = kTimeoutSeconds;
  x.limit = kBodyLimit;
  x.partialErrorIsAnswer = true;
  x.stop = std::move(stop);
  // Two stop tokens are given: the caller's own token and the client-wide one, so either cancel()
  // or the caller can abort the request.
  x.clientStop = cancel_.get_token();
  if (!s.token.empty()) {
    // Nothing is sent with a token that would break the header; only a new
    // sign-in gives a usable one.
    if (!headerSafe(s.token)) {
      // This returns before anything is sent. The token stays stored, so every later call fails
      // the same way until setToken replaces it.
      return fail(ErrorKind::Auth, std::string(kNoConnection) + "недопустимый токен входа");
    }
    x.headers.push_back(bearer(s.token));
  }
  // Content-Type is added only when there is a body, so post with nullopt sends a bare POST.
  if (body) x.headers.push_back("Content-Type: application/json");

  auto answer = sendHttp(x);
  if (!answer) return std::unexpected(withoutAnswer(answer.error(), kNoConnection));
  // The 401 report comes before the redirect and error branches, so it fires however the answer is
  // then turned into an Error.
  noteStatus(answer->status, s.token);
  if (answer->status >= 300 && answer->status < 400) return redirected(*answer);
  // After the 3xx branch, this leaves only statuses below 300 as success.
  if (answer->status < 400) return std::move(answer->body);

  return std::unexpected(readApiError(static_cast<int>(answer->status), answer->body).error());
}

apiError readApiError(int status, const Bytes& body) {
  apiError e{status, readErrorText(body)};
  // A body that is no error record is itself the message.
  if (e.Msg.empty()) e.Msg = trimASCIISpace(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  return e;
}

// No request gives no body at all, rather than an empty one.
std::optional<Bytes> API::encode(const std::optional<std::string>& request) {
  if (!request) return std::nullopt;
  return bytesOf(*request);
}

Status API::get(std::string_view path) const {
  auto body = doRequest("GET", path);
  if (!body) return std::unexpected(body.error());
  return {};
}

Status API::post(std::string_view path, const std::optional<std::string>& request) const {
  auto body = doRequest("POST", path, encode(request));
  if (!body) return std::unexpected(body.error());
  return {};
}

// ---------------------------------------------------------------- endpoints

Result<AuthResult> API::registerAccount(std::string_view login, std::string_view password,
                                        std::string_view invite) const {
  // Sends the current device id, read under the mutex, with the credentials.
  return post<AuthResult>("/v1/auth/register",
                          writeBody(SignIn{std::string(login), std::string(password), device(), std::string(invite)}));
}

Result<AuthResult> API::login(std::string_view login, std::string_view password) const {
  // This is the same record as registerAccount with an empty invite.
  return post<AuthResult>("/v1/auth/login", writeBody(SignIn{std::string(login), std::string(password), device(), {}}));
}

Result<std::string> API::lookup(std::string_view login) const {
  auto answer = get<UserId>("/v1/lookup?login=" + queryEscape(login));
  if (!answer) {
    // An unknown login is a normal answer here: it gives empty text, not a NotFound error.
    if (answer.error().status == 404) return std::string();
    return std::unexpected(answer.error());
  }
  return std::move(answer->uid);
}

Result<std::vector<PreKeyBundle>> API::fetchBundles(std::string_view uid) const {
  // Decoding is split out into readBundles so an already fetched body can be parsed without a
  // request.
  auto body = doRequest("GET", "/v1/keys/" + pathEscape(uid));
  if (!body) return std::unexpected(body.error());
  return readBundles(*body);
}

Result<std::vector<PreKeyBundle>> API::readBundles(const Bytes& body) {
  auto answer = readBody<DeviceList>(body);
  if (!answer) return std::unexpected(answer.error());
  std::vector<PreKeyBundle> bundles;
  bundles.reserve(answer->devices.size());
  for (const BundleDevice& d : answer->devices) bundles.push_back(toBundle(d));
  return bundles;
}

Status API::putKeys(const DeviceKeys& keys, const std::map<std::int64_t, Bytes>& oneTimeKeys) const {
  KeysUpload upload;
  upload.device_id = device();
  upload.device_name = "windows";
  upload.keys = BundleKeys{keys.RegistrationID,  toB64(keys.IdentityPub),    toB64(keys.SigningPub),
                           toB64(keys.SignedPreKeyPub), keys.SignedPreKeyID, toB64(keys.SignedPreKeySig)};
  // The map is iterated in ascending id order, and only the public half derived from each private
  // key is uploaded.
  for (const auto& [id, priv] : oneTimeKeys) upload.one_time_keys.push_back({id, toB64(publicFromPrivate(priv))});
  auto answer = doRequest("PUT", "/v1/keys", bytesOf(writeBody(upload)));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<std::string> API::openDirect(std::string_view peer) const {
  auto answer = post<ConversationId>("/v1/conversations", writeBody(ConversationRequest{std::string(peer)}));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->id);
}

Result<std::vector<EnvelopeDTO>> API::messages(std::string_view conv, std::int64_t before,
                                               std::int64_t limit) const {
  std::string path = "/v1/conversations/" + pathEscape(conv) + "/messages?limit=" + std::to_string(limit);
  // A before value of 0 or below means no upper bound, so the query carries only the limit.
  if (before >= 1) path += "&before=" + std::to_string(before);
  auto answer = getEnvelopes<MessageList>(path, {});
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->messages);
}

Result<std::int64_t> API::send(std::string_view conv, std::string_view kind,
                               const std::map<std::string, std::string>& payload, std::int64_t ttl) const {
  auto answer = post<MessageSeq>("/v1/conversations/" + pathEscape(conv) + "/messages",
                                 writeBody(NewMessage{std::string(kind), payload, ttl}));
  if (!answer) return std::unexpected(answer.error());
  return answer->seq;
}

Result<std::string> API::uploadAttachment(std::string_view conv, const Bytes& data) const {
  // The first step asks the server for an upload id and token, declaring the exact size of the
  // data.
  const AttachmentRequest request{std::string(conv), static_cast<std::int64_t>(data.size()), true};
  auto ticket = post<UploadTicket>("/v1/attachments", writeBody(request));
  if (!ticket) return std::unexpected(ticket.error());
  // The token becomes a header, so a CR, LF or NUL in it stops the upload before the second
  // request.
  if (!headerSafe(ticket->upload_token)) return fail(ErrorKind::Network, "сервер выдал недопустимый токен загрузки");

  // The upload token is the credential here: the bearer token stays home.
  HttpRequest x;
  x.method = "PUT";
  x.url = base() + "/v1/attachments/" + pathEscape(ticket->id);
  x.body = &data;
  // Carries no bearer header; the ticket's token alone authorizes the PUT.
  x.headers = {"X-Upload-Token: " + ticket->upload_token, "Content-Type: application/octet-stream"};
  x.timeoutSeconds = kTransferTimeoutSeconds;
  // The answer body is not kept, since only the status is checked.
  x.keepBody = false;
  x.clientStop = cancel_.get_token();
  auto answer = sendHttp(x);
  if (!answer) return std::unexpected(withoutAnswer(answer.error(), ""));
  // Any 3xx counts as failure here too; for example 302 gives kind Invalid through kindOfStatus.
  if (answer->status >= 300) {
    return fail(kindOfStatus(answer->status), "загрузка не удалась: " + answer->statusLine,
                static_cast<int>(answer->status));
  }
  return std::move(ticket->id);
}

Result<Bytes> API::downloadAttachment(std::string_view id) const {
  const Settings s = settings();
  HttpRequest x;
  x.method = "GET";
  x.url = s.base + "/v1/attachments/" + pathEscape(id);
  if (!s.token.empty()) {
    if (!headerSafe(s.token)) return fail(ErrorKind::Auth, "недопустимый токен входа");
    x.headers.push_back(bearer(s.token));
  }
  x.timeoutSeconds = kTransferTimeoutSeconds;
  // One byte past the bound is enough to know the file is not one of ours;
  // the rest is never read.
  x.limit = kAttachmentLimit + 1;
  x.clientStop = cancel_.get_token();
  auto answer = sendHttp(x);
  if (!answer) return std::unexpected(withoutAnswer(answer.error(), ""));
  noteStatus(answer->status, s.token);
  if (answer->status >= 300) {
    return fail(kindOfStatus(answer->status), "файл недоступен: " + answer->statusLine,
                static_cast<int>(answer->status));
  }
  // A body of exactly kAttachmentLimit bytes is accepted; one more byte is refused.
  if (answer->body.size() > kAttachmentLimit) {
    return fail(ErrorKind::Invalid, "файл недоступен: больше 40 МБ");
  }
  return std::move(answer->body);
}

Result<std::vector<ConvInfo>> API::conversations(std::stop_token stop) const {
  auto answer = get<ConversationList>("/v1/conversations", std::move(stop));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->conversations);
}

// The result is discarded, so a failed logout is silent; a 401 here still reaches noteStatus if a
// token was set.
void API::logout() const { (void)post("/v1/auth/logout", std::nullopt); }

Result<SyncResponse> API::sync(std::int64_t afterID, std::stop_token stop) const {
  return getEnvelopes<SyncResponse>("/v1/sync?after_id=" + std::to_string(afterID), std::move(stop));
}

// Used by messages and sync; these are the only callers that pass a body filter to exchange.
template <class List>
Result<List> API::getEnvelopes(const std::string& path, std::stop_token stop) const {
  // A peer's huge envelopes must not make the answer too large to read, nor
  // cost their size in memory: they are cut out as the answer streams in and
  // reach the reader as marked envelopes, to be stepped over.
  auto filter = std::make_shared<LongTextFilter>();
  // The lambda is stored in a copyable std::function, so the filter is held by shared_ptr to keep
  // one filter state across all chunks, whatever copies are made.
  auto body = exchange("GET", path, std::nullopt, std::move(stop),
                       [filter](const char* data, std::size_t size, Bytes& out) { filter->feed(data, size, out); });
  if (!body) return std::unexpected(body.error());
  return readBody<List>(*body);
}

Result<std::string> API::loginOf(std::string_view uid, std::stop_token stop) const {
  // The uid goes in the query, not the path, so it is query-escaped.
  auto answer = get<UserRecord>("/v1/me?uid=" + queryEscape(uid), std::move(stop));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->login);
}

}  // namespace zivra
