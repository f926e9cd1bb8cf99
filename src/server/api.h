// The messaging server's client: HTTPS with JSON bodies, sent through the one
// HTTP exchange of http_transport.h (libcurl on Linux, WinHTTP on Windows).
// The bodies themselves, and their JSON forms, are the records of wire.h,
// shared with the dev server.
//
// Every JSON call goes through doRequest, which adds the bearer token, sends,
// reads at most 64 MiB of the answer (the envelope lists of sync and messages
// with every text longer than an envelope may be cut out as it arrives, so a
// peer's oversized envelope never makes an answer too large to read) and turns an error status into an
// Error whose text is humanError's Russian wording, whose status is the
// HTTP status and whose kind says what went wrong (Auth, Conflict, Limited,
// NotFound, Server, Invalid, or Foreign for the server's own words). A server
// that cannot be reached, or an answer that cannot be read, is Network. The operations below wrap one endpoint each; the attachment
// transfers use their own 600-second time-out and their own error texts.
//
// Redirects are never followed: a 3xx answer is an error carrying its status
// line, so a password or token only ever goes to the server the user typed,
// and an answer cut short after a success status is an error, never a success.
//
// Cancellation: cancel() aborts every request of this client in flight
// (within about a second, however the server stalls) and refuses every later
// one; it is for a client being dropped. A caller that must stop only its own
// requests (the sync engine) passes a std::stop_token to the calls that take
// one. A cancelled request fails with kCancelledText, kind Network.
//
// Thread-safety: one API serves the page's operations and the sync engine at
// once. Every request gets its own handles, so requests run concurrently.
// Base, Token and Device may be changed by a sign-in while requests are in
// flight: they sit behind a small mutex and each request copies them when it
// starts (the mutex is never held during a request). cancel() may be called
// from any thread. An API must outlive the calls made on it; it is neither
// copyable nor movable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "protocol/x3dh.h"
#include "server/http_transport.h"
#include "server/wire.h"

namespace zivra {

// An answer with status 400 or more. Msg is the server's `error` member, or
// the trimmed body when it has none.
struct apiError {
  int Status = 0;
  std::string Msg;

  std::string text() const;
  // text() with the status, and the kind its table row gives: the server's
  // own message passed on unworded is Foreign.
  Error error() const;
};

// The error record of an answer with status 400 or more: the `error` member
// of a JSON object body, else the body itself, trimmed.
apiError readApiError(int status, const Bytes& body);

// The Russian text the user sees for a server status and message.
std::string humanError(int status, std::string_view message);

// URL query component (space as "+") and URL path segment ("/" as %2F).
std::string queryEscape(std::string_view value);
std::string pathEscape(std::string_view segment);

class API {
 public:
  static constexpr long kTimeoutSeconds = 45;
  static constexpr long kTransferTimeoutSeconds = 600;
  static constexpr std::size_t kBodyLimit = 64u << 20;
  // The largest file the client sends (40 MiB) once sealed: 12 bytes of nonce
  // and 16 of tag more. A download beyond it is refused as it streams in.
  static constexpr std::size_t kAttachmentLimit = 41943040 + 12 + 16;
  static constexpr std::string_view kCancelledText = kRequestCancelledText;

  // `server` with every trailing "/" removed becomes Base.
  explicit API(std::string_view server);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  std::string base() const;
  void setBase(std::string_view server);  // trailing "/" removed here too
  std::string token() const;
  void setToken(std::string token);
  std::int64_t device() const;
  void setDevice(std::int64_t device);

  // Told, on the thread of the request, when the server answers 401 to a
  // request that carried the token: the sign-in is over on the server's
  // side, whatever the call was. May be set while requests run; a sign-in's
  // own 401 (a wrong password) carries no token and is not reported.
  void setOnSessionRefused(std::function<void()> onRefused);

  // Aborts the requests in flight and refuses later ones, for good.
  void cancel();
  bool cancelled() const;

  // One request to Base + path (path and query already escaped). The answer's
  // body on a status below 400.
  // A stop requested on `stop` aborts it as cancel() would.
  Result<Bytes> doRequest(std::string_view method, std::string_view path,
                          const std::optional<Bytes>& body = std::nullopt,
                          std::stop_token stop = {}) const;

  // GET, ignoring the body of a successful answer.
  Status get(std::string_view path) const;
  // GET, reading the body as the answer record T of server/wire.h (an empty
  // body is a decode error).
  template <class T>
  Result<T> get(std::string_view path, std::stop_token stop = {}) const {
    auto body = doRequest("GET", path, std::nullopt, std::move(stop));
    if (!body) return std::unexpected(body.error());
    return readBody<T>(*body);
  }

  // POST with `request`, a JSON text, as the body (no body at all without one).
  Status post(std::string_view path, const std::optional<std::string>& request) const;
  template <class T>
  Result<T> post(std::string_view path, const std::optional<std::string>& request) const {
    auto body = doRequest("POST", path, encode(request));
    if (!body) return std::unexpected(body.error());
    return readBody<T>(*body);
  }

  // `register` is a C++ keyword, hence the longer name.
  Result<AuthResult> registerAccount(std::string_view login, std::string_view password,
                                     std::string_view invite) const;
  Result<AuthResult> login(std::string_view login, std::string_view password) const;
  // The user id for a login; empty text when the server knows no such user.
  Result<std::string> lookup(std::string_view login) const;
  Result<std::vector<PreKeyBundle>> fetchBundles(std::string_view uid) const;
  // The bundles of a "/v1/keys" answer: a key text that decodes under neither
  // alphabet reads as empty, a one-time key's as no one-time key at all.
  static Result<std::vector<PreKeyBundle>> readBundles(const Bytes& body);
  // Publishes this device's keys; oneTimeKeys maps key id to X25519 private key.
  Status putKeys(const DeviceKeys& keys, const std::map<std::int64_t, Bytes>& oneTimeKeys) const;
  Result<std::string> openDirect(std::string_view peer) const;
  Result<std::vector<EnvelopeDTO>> messages(std::string_view conv, std::int64_t before,
                                            std::int64_t limit) const;
  // payload maps peerKey to that device's envelope text; ttl 0 sends none.
  Result<std::int64_t> send(std::string_view conv, std::string_view kind,
                            const std::map<std::string, std::string>& payload, std::int64_t ttl) const;
  Result<std::string> uploadAttachment(std::string_view conv, const Bytes& data) const;
  Result<Bytes> downloadAttachment(std::string_view id) const;
  Result<std::vector<ConvInfo>> conversations(std::stop_token stop = {}) const;

  // Ends the sign-in on the server; the answer and any failure are ignored.
  void logout() const;
  // Envelopes for this device with an id above `afterID`.
  Result<SyncResponse> sync(std::int64_t afterID, std::stop_token stop = {}) const;
  // The login of a user id, as the server's /v1/me answers it.
  Result<std::string> loginOf(std::string_view uid, std::stop_token stop = {}) const;

 private:
  using BodyFilter = std::function<void(const char* data, std::size_t size, Bytes& body)>;
  Result<Bytes> exchange(std::string_view method, std::string_view path, const std::optional<Bytes>& body,
                         std::stop_token stop, BodyFilter filter) const;
  // GET of an envelope list (SyncResponse, MessageList), every text longer
  // than an envelope may be cut out as it arrives (LongTextFilter).
  template <class List>
  Result<List> getEnvelopes(const std::string& path, std::stop_token stop) const;

  struct Settings {
    std::string base;
    std::string token;
  };
  Settings settings() const;
  // Reports a 401 to a request sent with `token` to onSessionRefused_.
  void noteStatus(long status, const std::string& token) const;

  static std::optional<Bytes> encode(const std::optional<std::string>& request);

  // Guards base_, token_, device_ and onSessionRefused_ only; never held
  // during a request nor while onSessionRefused_ runs.
  mutable std::mutex mu_;
  std::string base_;
  std::string token_;
  std::int64_t device_ = 0;
  std::stop_source cancel_;  // thread-safe of itself; not under mu_
  std::function<void()> onSessionRefused_;
};

}  // namespace zivra
