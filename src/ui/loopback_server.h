// The one loopback HTTP server the page talks to, in browser mode and behind
// the embedded window alike. It binds 127.0.0.1 at a port the system picks
// (never shared: no SO_REUSEPORT), refuses what another site's page or
// another local process could send (a Host other than this server's, a
// foreign Origin, a Sec-Fetch-Site other than "same-origin" or "none", a
// missing session key where a route asks for it, a peer other than
// loopback where a route asks for it), bounds what a client may cost (body
// size, connections at once, time to send headers and body), and serves the
// compiled-in page files for every path no route takes. Every check runs
// before a byte of the body is read. It knows nothing of the Bridge: its
// hosts register their routes, so every rule about who may talk to the
// program is written once, here.
//
// The keys: each server makes a random session key when it starts, and a
// random launch key for every launch address it hands out. A launch address
// carries its key in the fragment, which the browser never sends; the page
// takes it from there and trades it, once, at "/session" for the session
// key, which it then sends in the X-Zivra-Key header of every keyed request.
// No cookie is involved: cookies ignore ports, and a header goes only where
// the page itself sends it, so neither key can reach another port or outlive
// this server. A launch key that was traded once is refused ever after, so
// one left in a browser's history or a file is worth nothing.
//
// Threads: each connection is served on a thread of its own, at most
// maxConnections at once, so handlers run side by side; stop and the
// destructor may be called from any thread.
// Ownership: a LoopbackServer owns its listener, its connections and their
// threads, and closes them all when stopped or destroyed. The page files and
// whatever the handlers reach must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/page_files.h"
#include "platform/platform_socket.h"
#include "core/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zivra {

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// What the server checks for a route before its handler runs, after the
// same-site checks that every request passes.
struct RouteRules {
  // Refuse a peer other than exactly 127.0.0.1 or ::1.
  bool loopbackPeer = false;
  // Cache-Control "no-store" on every answer, the refusals included.
  bool noStore = false;
  // Refuse a request whose X-Zivra-Key header is not this server's session key.
  bool keyed = false;
};

struct Route {
  std::string path;
  bool prefix = false;  // taken by every path that starts with `path`
  RouteRules rules;
  RouteHandler handler;
};

// Nothing larger is read from a client: a body over it is answered 413.
inline constexpr std::size_t kBodyLimit = std::size_t{1} << 20;
// The header that carries the session key (and, at "/session", a launch key).
inline constexpr const char* kKeyHeader = "X-Zivra-Key";

// Connections served at once. Beyond it the oldest idle connection (one
// waiting for its next request, or still sending its headers) is closed to
// make room; when none is idle, the oldest busy one whose request did not
// carry the session key (sending its body, or waiting for its answer), so
// strangers holding every slot cannot keep the page's own calls out; when
// every connection is busy with a keyed request the newcomer is answered 503
// and closed.
inline constexpr std::size_t kMaxConnections = 64;

struct LoopbackOptions {
  // Routes, first match wins; every HTTP method reaches them, HEAD with GET.
  // "/session" is the server's own and comes before them: a POST whose
  // X-Zivra-Key is an unspent launch key is answered {"key":SESSION_KEY}
  // and spends it; anything else there is refused (403, or 405 for another
  // method).
  // A method that carries a body (POST, PUT, PATCH, DELETE) on a path no
  // route takes is answered 405, its body unread.
  std::vector<Route> routes;
  // Served for the paths no route takes: "/" is index.html,
  // ".../index.html" is redirected to "./", anything else the folder does not
  // hold is 404; every answer carries Cache-Control "no-store", a content
  // security policy that allows only this origin, X-Frame-Options "DENY" and
  // Referrer-Policy "no-referrer". The page files hold no secret, so a
  // top-level navigation (GET, Sec-Fetch-Mode "navigate") may come from any
  // site: the launch page opens the page from a file:// address.
  std::vector<PageFile> pageFiles;
  RouteRules pageRules;
  // The body of every 403 answer (a line feed follows it).
  std::string forbiddenText = "forbidden";
  // Limits reading each request's line and headers; zero means no limit.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // Limits reading a request's whole body, counted from the end of its
  // headers; zero means no limit. A late request gets no answer: its
  // connection is closed. The wait for a connection's next request and a
  // handler's own time are not limited.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(10)};
  // A body must announce its length (Content-Length; chunked bodies are
  // refused with 411) and stay within this limit (else 413).
  std::size_t bodyLimit = kBodyLimit;
  std::size_t maxConnections = kMaxConnections;
};

// A plain-text error answer: text/plain, nosniff, the text and a line feed.
void plainError(httplib::Response& res, int status, std::string_view text);

// True when the request being served on this thread should be given up: its
// server is stopping or its client has closed the connection. Waits up to
// `interval` first, returning early when the server stops. Outside a
// LoopbackServer connection it only sleeps and answers false.
bool requestCancelledAfter(std::chrono::milliseconds interval);

// A running server on 127.0.0.1 at a port the system chose.
class LoopbackServer {
 public:
  // The routes of a server, made once its port is known.
  using RoutesFor = std::function<LoopbackOptions(int port)>;

  // Binds 127.0.0.1:0, makes the session key, asks for the options with the
  // chosen port, then serves on a thread of its own. Fails when the port, the
  // key or the thread cannot be had.
  static Result<std::unique_ptr<LoopbackServer>> start(const RoutesFor& optionsFor);
  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/": the page's own origin, safe to log.
  std::string address() const;
  // "http://127.0.0.1:PORT/#k=KEY" with a new launch key, good for one trade
  // at "/session"; `redeemed`, when given, runs once on the connection's
  // thread when it is traded. Never log the address or put it on a command
  // line. Throws Failure when the secure generator fails.
  std::string newLaunchAddress(std::function<void()> redeemed = {});
  // True when the request's X-Zivra-Key is the session key or an unspent
  // launch key: it comes from the page (or one about to start), judged from
  // its headers alone, in a time that does not depend on the key.
  bool carriesKey(const httplib::Request& req) const;
  // Closes the listener and every open connection, wakes waiting handlers and
  // returns when every connection's thread has ended. Idempotent.
  void stop();
  // Serves one connected socket on the calling thread exactly as the accept
  // loop serves a connection (the same checks, limits and routes), then
  // closes it: the whole request handling without a thread per connection.
  void serveConnection(platform::SocketHandle sock);

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zivra
