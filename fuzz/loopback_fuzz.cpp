// The loopback server's request handling from the socket up: the HTTP
// reading, the same-site and key checks, the body limits, the routes and
// the page files. One server runs for the whole process with routes of the
// shapes the program registers; each input is written to a fresh loopback
// connection whose sending side is then closed, the connection is served on
// the fuzzing thread, and the answer read to the end.
//
// Input: the raw bytes of the connection. So that inputs can get past the
// checks, "{host}" becomes the server's Host, "{key}" its session key and
// "{launch}" a launch key (good until an input trades it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "bridge/rpc.h"
#include "core/json_text.h"
#include "fuzz_target.h"
#include "ui/loopback_server.h"

namespace zivra::fuzz {
namespace {

const std::vector<PageFile> kPage = {{"index.html", "<!doctype html><p>страница</p>"},
                                     {"app.js", "console.log(1)"}};

LoopbackOptions optionsFor(int) {
  LoopbackOptions o;
  o.routes.push_back({"/rpc", false, {.loopbackPeer = true, .noStore = true, .keyed = true},
                      [](const httplib::Request& req, httplib::Response& res) {
                        auto call = readRpcBody(req.body);
                        res.set_content(call ? rpcResultText(dumpJSON(nlohmann::json(call->method))) : rpcResult(call.error()),
                                        "application/json");
                      }});
  o.routes.push_back({"/poll", false, {.noStore = true, .keyed = true},
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); }});
  o.routes.push_back({"/attach/", true, {.keyed = true},
                      [](const httplib::Request& req, httplib::Response& res) {
                        res.set_content(req.get_param_value("name"), "text/plain");
                      }});
  o.pageFiles = kPage;
  o.forbiddenText = R"({"ok":false,"error":"forbidden"})";
  // A request cut short ends at the closed sending side anyway; this only
  // bounds what a stuck exchange could cost.
  o.headerTimeout = std::chrono::seconds(2);
  return o;
}

struct Running {
  std::unique_ptr<LoopbackServer> server;
  std::string host, key, launch;
};

const Running& running() {
  static const Running r = [] {
    auto started = LoopbackServer::start(optionsFor);
    if (!started) throw Failure(started.error().text);
    Running out;
    out.server = std::move(*started);
    out.host = "127.0.0.1:" + std::to_string(out.server->port());
    auto launchKey = [&] {
      const std::string address = out.server->newLaunchAddress();
      return address.substr(address.find("#k=") + 3);
    };
    httplib::Client client("127.0.0.1", out.server->port());
    auto traded = client.Post("/session", {{kKeyHeader, launchKey()}}, "", "text/plain");
    if (!traded || traded->status != 200) throw Failure("the launch key was refused");
    out.key = nlohmann::json::parse(traded->body).at("key");
    out.launch = launchKey();
    return out;
  }();
  return r;
}

std::string filledIn(std::string text, const Running& r) {
  const std::pair<std::string_view, const std::string*> holes[] = {
      {"{host}", &r.host}, {"{key}", &r.key}, {"{launch}", &r.launch}};
  for (const auto& [hole, value] : holes) {
    for (std::size_t at = text.find(hole); at != std::string::npos; at = text.find(hole, at + value->size())) {
      text.replace(at, hole.size(), *value);
    }
  }
  return text;
}

// A listener of the target's own on loopback: each input gets a real TCP
// connection (so the peer checks see a loopback peer), whose server side is
// then served on this thread rather than on a thread of the server's.
int ownListener() {
  static const int listener = [] {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(sock, 8) != 0) {
      throw Failure("no loopback listener");
    }
    return sock;
  }();
  return listener;
}

std::string roundTrip(LoopbackServer& server, const std::string& request) {
  const int listener = ownListener();
  sockaddr_in to{};
  socklen_t len = sizeof(to);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&to), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0) throw Failure("no socket");
  std::string answer;
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    const int served = ::accept(listener, nullptr, nullptr);
    // The whole request waits in the socket before the server reads it; a
    // request beyond the socket's buffer is cut there, as a client that
    // stops sending would be.
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    if (served >= 0) server.serveConnection(served);
    char buf[4096];
    for (ssize_t n; (n = ::recv(client, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(client);
  return answer;
}

}  // namespace
}  // namespace zivra::fuzz

ZIVRA_FUZZ_TARGET(loopback) {
  using namespace zivra::fuzz;
  const Running& r = running();
  const std::string answer = roundTrip(*r.server, filledIn(std::string(data, data + size), r));
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) __builtin_trap();
  return 0;
}
