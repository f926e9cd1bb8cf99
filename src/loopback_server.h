// The one loopback HTTP server the page talks to, in browser mode and behind
// the embedded window alike. It binds 127.0.0.1 at a port the system picks,
// refuses what another site's page could send through the user's browser (a
// Host other than this server's, a foreign Origin, Sec-Fetch-Site
// "cross-site"), tests the peer address where a route asks for it, and serves
// the compiled-in page files for every path no route takes. It knows nothing
// of the Bridge: its hosts register their routes, so every rule about who may
// talk to the program is written once, here.
//
// Threads: each connection is served on a thread of its own, so handlers run
// side by side; stop and the destructor may be called from any thread.
// Ownership: a LoopbackServer owns its listener, its connections and their
// threads, and closes them all when stopped or destroyed. The page files and
// whatever the handlers reach must outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "page_files.h"
#include "result.h"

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
  // Cache-Control "no-store" on every answer, the peer's refusal included.
  bool noStore = false;
};

struct Route {
  std::string path;
  bool prefix = false;  // taken by every path that starts with `path`
  RouteRules rules;
  RouteHandler handler;
};

struct LoopbackOptions {
  // Routes, first match wins; every HTTP method reaches them, HEAD with GET.
  std::vector<Route> routes;
  // Served for the paths no route takes: "/" is index.html,
  // ".../index.html" is redirected to "./", anything else the folder does not
  // hold is 404; every answer carries Cache-Control "no-store".
  std::vector<PageFile> pageFiles;
  RouteRules pageRules;
  // The body of every 403 answer (a line feed follows it).
  std::string forbiddenText = "forbidden";
  // Limits reading each request's line and headers; zero means no limit.
  // Nothing else has a time-out: a body may come as slowly as the client likes.
  std::chrono::milliseconds headerTimeout{0};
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

  // Binds 127.0.0.1:0, asks for the options with the chosen port, then serves
  // on a thread of its own.
  static Result<std::unique_ptr<LoopbackServer>> start(const RoutesFor& optionsFor);
  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/"
  std::string address() const;
  // Closes the listener and every open connection, wakes waiting handlers and
  // returns when every connection's thread has ended. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zivra
