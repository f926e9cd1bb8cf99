// The HTTP exchange on WinHTTP, in asynchronous mode: one request handle per
// exchange, over a connection handle kept per server and a session shared by
// the whole process (both are safe across threads; the session's pool keeps
// each server's connections open between exchanges, so polls do not
// reconnect).
// Addresses, headers and texts are UTF-8 at the seam and wide inside.
//
// The calling thread starts each step (send, receive, read) and waits for its
// completion, for a stop or for the end of the time-out, whichever comes
// first. A stop or the time-out closes the request handle and returns at
// once: whatever WinHTTP still does for it then works on state the request
// owns (see Call), never on the caller's, so no WinHTTP needs to abort a
// blocked step promptly for the caller to get its answer promptly.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "server/http_transport.h"
#include "core/text.h"

namespace zivra {

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

struct InternetCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// What a request's steps share with WinHTTP's callback thread. WinHTTP owns
// one reference (the request's context, let go when the handle closes) and
// the exchange the other, so a step still running after the exchange gave up
// on it writes only here.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // the step in flight completed
  DWORD error = 0;         // its error, 0 for none
  DWORD bytes = 0;         // bytes a read delivered
  std::atomic<bool> certificateRefused{false};
  Bytes body;              // the request's body, read by WinHTTP while sending
  std::vector<unsigned char> chunk = std::vector<unsigned char>(64 * 1024);

  void complete(DWORD err, DWORD n) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = err;
      bytes = n;
    }
    cv.notify_all();
  }
};
using CallRef = std::shared_ptr<Call>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<CallRef*>(context);
  if (!ref) return;
  Call& call = **ref;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: call.complete(0, 0); break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: call.complete(0, length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      call.complete(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: call.certificateRefused = true; break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: delete ref; break;
    default: break;
  }
}

// The request handle, closed once: by the exchange when it ends or gives up.
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET h) : h_(h) {}
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle() { close(); }

  HINTERNET get() const { return h_; }
  void close() {
    if (h_) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_;
};

// Hands WinHTTP its reference to the call; from here on the handle's closing
// lets it go.
void attach(HINTERNET request, const CallRef& call) {
  auto* ref = new CallRef(call);
  auto context = reinterpret_cast<DWORD_PTR>(ref);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    delete ref;
    throw Failure("WinHttpSetOption(CONTEXT_VALUE) failed");
  }
  constexpr DWORD kEvents = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                            WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
  if (WinHttpSetStatusCallback(request, onStatus, kEvents, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    // The handle's closing will not be reported, so its reference goes now.
    DWORD_PTR none = 0;
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &none, sizeof none);
    delete ref;
    throw Failure("WinHttpSetStatusCallback failed");
  }
}

// WinHTTP's own words for an error, from its message table; the system's
// for codes WinHTTP borrows from it.
std::string libraryText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(buffer, &LocalFree);
  std::string text = n ? trimASCIISpace(narrow(std::wstring_view(buffer, n))) : std::string();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text.empty() ? "неизвестный сбой (код " + std::to_string(code) + ")" : text;
}

// Every failure is worded for the person who sees it, as the libcurl form
// words the same failures; the rest keep the system's own description, so a
// report still says what happened.
std::string transportFailureText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "сервер не отвечает";
    case ERROR_WINHTTP_TIMEOUT: return "сервер не ответил вовремя";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "адрес сервера не найден";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "сертификат сервера не прошёл проверку";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "соединение с сервером прервано";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "ответ сервера не читается";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL: return "неверный адрес сервера";
    default: return "ошибка сети: " + libraryText(code);
  }
}

std::unexpected<Error> notBuilt(std::string text) { return fail(ErrorKind::Foreign, std::move(text)); }
std::unexpected<Error> lost(std::string text) { return fail(ErrorKind::Network, std::move(text)); }

// The session of the whole process. The system's proxy settings apply where
// this Windows can read them automatically; older ones take WinHTTP's own.
HINTERNET session() {
  static const Internet kSession = [] {
    HINTERNET h = WinHttpOpen(L"Zivra", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!h) {
      h = WinHttpOpen(L"Zivra", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (!h) throw Failure("WinHttpOpen: " + libraryText(GetLastError()));
    // TLS 1.2 at least, where the system's default would allow less; a
    // Windows that knows no TLS 1.3 refuses that flag and gets 1.2 alone.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return Internet(h);
  }();
  return kSession.get();
}

// The parts of an address WinHTTP asks for separately.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring object;  // path and query
};

// The connection handle of a server, kept for the whole process; each
// exchange holds a reference of its own, so a handle dropped from the table
// closes only once its last exchange has ended.
using Connection = std::shared_ptr<void>;

Result<Connection> connectionTo(const Target& t) {
  // More servers than this means the address keeps changing: the old ones
  // are let go rather than kept forever.
  constexpr std::size_t kMaxServers = 8;
  static std::mutex mu;  // guards the table; nothing else is locked under it
  static auto* const table = new std::map<std::pair<std::wstring, INTERNET_PORT>, Connection>;
  std::lock_guard lock(mu);
  auto key = std::make_pair(t.host, t.port);
  if (const auto it = table->find(key); it != table->end()) return it->second;
  HINTERNET h = WinHttpConnect(session(), t.host.c_str(), t.port, 0);
  if (!h) return lost(transportFailureText(GetLastError()));
  Connection connection(h, InternetCloser{});
  if (table->size() >= kMaxServers) table->clear();
  table->emplace(std::move(key), connection);
  return connection;
}

// "name://" ahead of the rest: without it the text is no address at all.
bool hasScheme(std::wstring_view url) {
  const auto end = url.find(L"://");
  if (end == 0 || end == std::wstring_view::npos) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(end), [](wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'+' ||
           c == L'-' || c == L'.';
  });
}

// Fails as an address that was never sent; a scheme
// other than HTTP or HTTPS is refused as a failed exchange, since nothing else
// is ever spoken.
Result<Target> crack(const std::wstring& url) {
  if (!hasScheme(url)) return notBuilt(transportFailureText(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) return lost(transportFailureText(code));
    return notBuilt(transportFailureText(code));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return lost(transportFailureText(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  }
  if (parts.dwHostNameLength == 0) return notBuilt(transportFailureText(ERROR_WINHTTP_INVALID_URL));
  Target t;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (t.object.empty()) t.object = L"/";
  t.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  return t;
}

// "Name: value" lines joined for WinHTTP. A line with no value only asks that
// no such header be added, and WinHTTP adds none of those by itself.
std::wstring headerBlock(const std::vector<std::string>& lines) {
  std::wstring block;
  for (const std::string& line : lines) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && trimASCIISpace(std::string_view(line).substr(colon + 1)).empty()) continue;
    block += widen(line);
    block += L"\r\n";
  }
  return block;
}

using Clock = std::chrono::steady_clock;

// Waits for the step in flight. A stop or the end of the time-out closes the
// request and answers for the step: the exchange is over either way.
DWORD await(Call& call, RequestHandle& request, const HttpRequest& x, Clock::time_point deadline) {
  std::unique_lock lock(call.mu);
  // Stops are looked at every tenth of a second: a stop token cannot wake a
  // condition variable of its own accord.
  while (!call.done && !x.stopped() && Clock::now() < deadline) {
    call.cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
  }
  if (call.done) {
    call.done = false;
    return call.error;
  }
  const bool timedOut = !x.stopped();
  lock.unlock();
  request.close();
  return timedOut ? ERROR_WINHTTP_TIMEOUT : ERROR_WINHTTP_OPERATION_CANCELLED;
}

// Starts one step; a step WinHTTP refuses at once fails with its error.
template <class Start>
DWORD step(Call& call, RequestHandle& request, const HttpRequest& x, Clock::time_point deadline, Start start) {
  if (!start(request.get())) return GetLastError();
  return await(call, request, x, deadline);
}

// Nothing the server answers makes WinHTTP go elsewhere, send stored cookies
// or offer the user's Windows credentials: a redirect is the answer, and the
// request carries only what the caller put in it.
void keepToTheRequest(HINTERNET request) {
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    throw Failure("WinHttpSetOption(DISABLE_FEATURE): " + libraryText(GetLastError()));
  }
}

// "413 Payload Too Large"; the standard phrase where the answer has none.
std::string statusLineOf(HINTERNET request, long status) {
  std::string line = std::to_string(status);
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  std::string reason;
  if (size > 0) {
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      text.resize(size / sizeof(wchar_t));
      reason = trimASCIISpace(narrow(text));
    }
  }
  if (reason.empty()) reason = standardReason(status);
  return reason.empty() ? line : line + " " + reason;
}

// Status and the body as far as `limit` allows. A failure while reading is
// reported by `readError` with the answer so far kept.
struct Reading {
  HttpAnswer answer;
  DWORD readError = 0;
};

Reading readAnswer(Call& call, RequestHandle& request, const HttpRequest& x, Clock::time_point deadline) {
  Reading r;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    r.readError = GetLastError();
    return r;
  }
  r.answer.status = static_cast<long>(status);
  r.answer.statusLine = statusLineOf(request.get(), r.answer.status);

  for (;;) {
    r.readError = step(call, request, x, deadline, [&call](HINTERNET h) {
      return WinHttpReadData(h, call.chunk.data(), static_cast<DWORD>(call.chunk.size()), nullptr);
    });
    if (r.readError != 0) return r;
    const DWORD got = call.bytes;
    if (got == 0) return r;
    if (!x.keepBody) continue;
    const auto* piece = reinterpret_cast<const char*>(call.chunk.data());
    if (!takeBodyPiece(x, piece, got, r.answer.body)) return r;  // cut: the rest is never read
  }
}

// Sends the request and waits for the answer's headers; 0 on success, else
// WinHTTP's error code.
DWORD sendAndReceive(Call& call, RequestHandle& request, const HttpRequest& x, Clock::time_point deadline) {
  const std::wstring headers = headerBlock(x.headers);
  if (call.body.size() > MAXDWORD) throw Failure("request body too large for WinHTTP");
  const auto length = static_cast<DWORD>(call.body.size());
  void* data = call.body.empty() ? WINHTTP_NO_REQUEST_DATA : call.body.data();
  const DWORD sent = step(call, request, x, deadline, [&](HINTERNET h) {
    return WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L), data, length, length, 0);
  });
  if (sent != 0) return sent;
  return step(call, request, x, deadline, [](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); });
}

// The words for a failed exchange. A stop wins over whatever the closed
// handle reported, but a time-out that came first stays a time-out.
std::unexpected<Error> failed(const HttpRequest& x, const Call& call, DWORD code) {
  if (x.stopped() && code != ERROR_WINHTTP_TIMEOUT) return lost(std::string(kRequestCancelledText));
  return lost(transportFailureText(call.certificateRefused ? ERROR_WINHTTP_SECURE_FAILURE : code));
}

}  // namespace

Result<HttpAnswer> sendHttp(const HttpRequest& x) {
  auto target = crack(widen(x.url));
  if (!target) return std::unexpected(target.error());
  if (x.stopped()) return lost(std::string(kRequestCancelledText));

  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(x.timeoutSeconds);
  const auto connection = connectionTo(*target);
  if (!connection) return std::unexpected(connection.error());
  const std::wstring method = widen(x.method);
  RequestHandle request(WinHttpOpenRequest(connection->get(), method.c_str(), target->object.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           target->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request.get()) return lost(transportFailureText(GetLastError()));
  keepToTheRequest(request.get());
  // WinHTTP's own time-outs (half a minute for each read by default) must
  // not end a long transfer before the exchange's own time-out does.
  const int ms = static_cast<int>(std::min<long long>(x.timeoutSeconds * 1000LL, INT_MAX));
  WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);

  // The body is the request's own copy: a send still running after a stop
  // must not read the caller's bytes once the caller has moved on.
  auto call = std::make_shared<Call>();
  if (x.body) call->body = *x.body;
  attach(request.get(), call);

  const DWORD sent = sendAndReceive(*call, request, x, deadline);
  if (sent != 0) return failed(x, *call, sent);

  Reading r = readAnswer(*call, request, x, deadline);
  if (r.readError == 0) return std::move(r.answer);
  const bool stopped = x.stopped() && r.readError != ERROR_WINHTTP_TIMEOUT;
  if (!stopped && x.partialErrorIsAnswer && r.answer.status >= 400) return std::move(r.answer);
  return failed(x, *call, r.readError);
}

}  // namespace zivra
