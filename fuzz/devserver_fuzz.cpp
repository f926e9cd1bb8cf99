// The dev server's request handling: HTTP reading, routing, the bearer
// check and every endpoint's checks and database work. The server and its
// in-memory database are made once; each input becomes one request, handed
// to the server's request processing through an in-memory connection, so
// no socket or thread is made per input.
//
// Input: a byte picking the method, a byte picking the caller (Alice, Bob,
// nobody, a forged token), a length-prefixed path, the rest as the body.
// In the path, "{alice}" and "{bob}" become the two accounts' user ids and
// "{conv}" their conversation.
#include <atomic>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fuzz_target.h"
#include "input_reader.h"
// By path: the server's folder holds a limits.h of its own that must not
// stand in for the system header of that name.
#include "../devserver/server.h"

namespace zivra::fuzz {
namespace {

// A connection held in memory: reads come from the request, writes go to
// the answer.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string request) : in_(std::move(request)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - pos_);
    in_.copy(ptr, n, pos_);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8787;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  const std::string& answer() const { return out_; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string out_;
};

// The library's per-request processing, reached without a listening socket.
class InMemoryServer : public httplib::Server {
 public:
  std::string handle(std::string request) {
    MemoryStream stream(std::move(request));
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, [](httplib::Request&) {});
    return stream.answer();
  }
};

struct Account {
  std::string uid, token;
};

struct DevServer {
  std::unique_ptr<devserver::Service> service;
  InMemoryServer http;
  Account alice, bob;
  std::string conv;
};

std::string request(std::string_view method, std::string_view path, const std::string& token,
                    const std::string& body) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

nlohmann::json answerOf(const std::string& raw) {
  const auto at = raw.find("\r\n\r\n");
  return nlohmann::json::parse(at == std::string::npos ? "" : raw.substr(at + 4), nullptr, false);
}

Account signUp(DevServer& s, const std::string& login) {
  auto j = answerOf(s.http.handle(request("POST", "/v1/auth/register", "",
                                          R"({"login":")" + login + R"(","password":"0123456789ab","device_id":1})")));
  if (!j.is_object() || !j.contains("token")) throw Failure("devserver sign-up failed");
  return {j["uid"].get<std::string>(), j["token"].get<std::string>()};
}

DevServer& devServer() {
  static DevServer* const s = [] {
    devserver::Options o;
    o.rateLimit = 0;
    o.loginAttempts = 1 << 30;
    // Hashing is not what is fuzzed here; one round keeps sign-ins cheap.
    o.pbkdf2Iterations = 1;
    o.invites = {"invite-1"};
    static std::atomic<std::int64_t> clock{1700000000000};
    auto opened = devserver::Service::open(o, [] { return clock += 1000; });
    if (!opened) throw Failure(opened.error().text);
    auto* made = new DevServer;
    made->service = std::move(*opened);
    made->service->mount(made->http);
    made->alice = signUp(*made, "alice");
    made->bob = signUp(*made, "bob");
    auto conv = answerOf(made->http.handle(
        request("POST", "/v1/conversations", made->alice.token, R"({"peer":")" + made->bob.uid + "\"}")));
    made->conv = conv.is_object() && conv.contains("id") ? conv["id"].get<std::string>() : "";
    return made;
  }();
  return *s;
}

std::string filledIn(std::string path, const DevServer& s) {
  const std::pair<std::string_view, const std::string*> holes[] = {
      {"{alice}", &s.alice.uid}, {"{bob}", &s.bob.uid}, {"{conv}", &s.conv}};
  for (const auto& [hole, value] : holes) {
    for (std::size_t at = path.find(hole); at != std::string::npos; at = path.find(hole, at + value->size())) {
      path.replace(at, hole.size(), *value);
    }
  }
  return path;
}

}  // namespace
}  // namespace zivra::fuzz

ZIVRA_FUZZ_TARGET(devserver) {
  using namespace zivra::fuzz;
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"};
  DevServer& s = devServer();
  InputReader in(data, size);
  const std::string_view method = kMethods[in.byte() % std::size(kMethods)];
  const std::uint8_t caller = in.byte() % 4;
  const std::string token = caller == 0 ? s.alice.token : caller == 1 ? s.bob.token : caller == 2 ? "" : "forged";
  const std::string path = filledIn(in.text(), s);
  const std::string answer = s.http.handle(request(method, path, token, in.restText()));
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) __builtin_trap();
  return 0;
}
