// One HTTP exchange with the messaging server: the only place the client
// touches an HTTP library. Linux builds it on libcurl
// (http_transport_curl.cpp), Windows on WinHTTP (http_transport_winhttp.cpp);
// the build picks one file and api.cpp sees only this header.
//
// What every form guarantees:
// - A redirect is never followed: a 3xx answer comes back as the answer.
// - HTTPS certificates are checked against the system's trusted roots.
// - timeoutSeconds bounds the whole exchange, however the server stalls.
// - A stop on either token aborts the exchange within about a second, even
//   while it waits on the server, and fails it with kRequestCancelledText.
// - A failure with no HTTP answer is an Error with status 0: kind Foreign when
//   the request could not even be built from its address (the library's own
//   words), kind Network once it went out (refused, time-out, name unknown and
//   a refused certificate worded in Russian, anything else in the library's
//   words). Any HTTP answer, whatever its status, is a value, never an Error.
//
// Connections: each form keeps its connections to a server open between
// exchanges and reuses them; a kept connection the server has meanwhile
// closed costs nothing but a fresh one, never a failed exchange.
//
// Threads: sendHttp may run on any number of threads at once; no connection
// serves two exchanges at the same time. The request, and the body it points
// to, belong to the caller and must outlive the call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra {

inline constexpr std::string_view kRequestCancelledText = "запрос отменён";

struct HttpRequest {
  std::string_view method;  // "GET", "POST", "PUT", sent as given
  std::string url;          // absolute http:// or https:// address, already escaped
  // None: no body at all. An empty one still goes out with a zero length.
  const Bytes* body = nullptr;
  // Whole lines, "Name: value". A line with nothing after the colon only
  // keeps the library from adding a header of that name.
  std::vector<std::string> headers;
  long timeoutSeconds = 45;
  std::optional<std::size_t> limit;  // none: the whole body
  // Set: every piece of the body passes through it on its way into the
  // answer (it appends what it keeps), and `limit` counts what it kept, so an
  // answer may be far longer on the wire than in memory.
  std::function<void(const char* data, std::size_t size, Bytes& body)> bodyFilter;
  bool keepBody = true;              // false: the body is read and dropped
  // An error status whose body broke off is still that error: the status says
  // enough. A success never is, since its body is what the caller relies on.
  bool partialErrorIsAnswer = false;
  // Either one stopping aborts the exchange: the caller's and the client's.
  std::stop_token stop;
  std::stop_token clientStop;

  bool stopped() const { return stop.stop_requested() || clientStop.stop_requested(); }
};

struct HttpAnswer {
  long status = 0;
  std::string statusLine;  // "413 Payload Too Large"
  // At most `limit` bytes: an answer longer than that is cut there and the
  // rest never read.
  Bytes body;
};

Result<HttpAnswer> sendHttp(const HttpRequest& request);

// One piece of an answer's body added to `body` as the request says (its
// filter, its limit); false once the limit is passed, the body then cut at
// the limit and the rest not to be read. For the transports.
inline bool takeBodyPiece(const HttpRequest& x, const char* data, std::size_t size, Bytes& body) {
  if (x.bodyFilter) {
    x.bodyFilter(data, size, body);
  } else {
    const std::size_t room = x.limit ? *x.limit + 1 - std::min(body.size(), *x.limit) : size;
    body.insert(body.end(), data, data + std::min(size, room));
  }
  if (x.limit && body.size() > *x.limit) {
    body.resize(*x.limit);
    return false;
  }
  return true;
}

// The standard reason phrase of the statuses the server uses, for answers
// that come without one (HTTP/2 has none on the wire); empty for the others.
inline std::string_view standardReason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

}  // namespace zivra
