// The loopback server over real HTTP: launch keys traded once for the
// session key, the Sec-Fetch-Site rule, the page's own headers, the body and connection
// limits, refusals logged once without the key, and a port never shared.
#include "ui/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "eventually.h"
#include "platform/log.h"

namespace zivra {
namespace {

using namespace std::chrono_literals;

const std::vector<PageFile> kPage = {{"index.html", "<p>страница</p>"}};

// A connected socket to 127.0.0.1:port whose reads give up after `limit`.
int connectTo(int port, std::chrono::seconds limit = 10s) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval t{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
    ::close(sock);
    throw Failure("connect failed");
  }
  return sock;
}

// Everything read until the server closes or the read limit passes.
std::string readAll(int sock) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(sock, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string rawExchange(int port, const std::string& request) {
  const int sock = connectTo(port);
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = readAll(sock);
  ::close(sock);
  return answer;
}

// A server with an echoing keyed route and an open one over kPage.
struct Server {
  explicit Server(std::size_t maxConnections = kMaxConnections, std::function<void()> onOpen = {},
                  std::chrono::milliseconds bodyTimeout = 10s) {
    auto started = LoopbackServer::start([&](int) {
      LoopbackOptions o;
      o.routes.push_back({"/secret", false, {.noStore = true, .keyed = true},
                          [](const httplib::Request& req, httplib::Response& res) {
                            res.set_content("secret:" + std::to_string(req.body.size()), "text/plain");
                          }});
      o.routes.push_back({"/open", false, {}, [onOpen](const httplib::Request&, httplib::Response& res) {
                            if (onOpen) onOpen();
                            res.set_content("open", "text/plain");
                          }});
      o.pageFiles = kPage;
      o.maxConnections = maxConnections;
      o.bodyTimeout = bodyTimeout;
      return o;
    });
    if (!started) throw Failure(started.error().text);
    server = std::move(*started);
    port = server->port();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // A new launch key; `redeemed` runs when it is traded.
  std::string launchKey(std::function<void()> redeemed = {}) const {
    const std::string launch = server->newLaunchAddress(std::move(redeemed));
    return launch.substr(launch.find("#k=") + 3);
  }
  // POST /session with `key`: the raw answer.
  std::string trade(const std::string& key) const {
    return rawExchange(port, "POST /session HTTP/1.1\r\n" + host() + "X-Zivra-Key: " + key +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // The session key, bought with a fresh launch key.
  const std::string& key() {
    if (session.empty()) {
      const std::string answer = trade(launchKey());
      const auto from = answer.find("{\"key\":\"") + 8;
      session = answer.substr(from, answer.find('"', from) - from);
    }
    return session;
  }
  std::string keyHeader() { return std::string(kKeyHeader) + ": " + key() + "\r\n"; }
  std::string get(const std::string& target, const std::string& extra = "") const {
    return rawExchange(port, "GET " + target + " HTTP/1.1\r\n" + host() + extra + "Connection: close\r\n\r\n");
  }

  std::unique_ptr<LoopbackServer> server;
  int port = 0;
  std::string session;
};

std::string statusOf(const std::string& answer) { return answer.substr(9, 3); }

// Refusals are logged once per reason in the whole process: this runs first.
TEST(LoopbackGate, RefusalsAreLoggedOncePerReasonWithoutTheKey) {
  std::mutex mu;
  std::vector<std::string> lines;
  logToSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Server s;
  for (int i = 0; i < 3; ++i) {
    s.get("/secret");
    s.get("/secret", "X-Zivra-Key: " + s.key() + "0\r\n");
    s.trade(s.key());
    s.get("/?key=" + s.key(), "Sec-Fetch-Site: cross-site\r\n");
  }
  logToStderr();
  std::lock_guard lock(mu);
  EXPECT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find(s.key()), std::string::npos) << lines[i];
    for (std::size_t j = i + 1; j < lines.size(); ++j) EXPECT_NE(lines[i], lines[j]);
  }
}

// ---------------------------------------------------------------- launch key

TEST(LaunchKey, EachLaunchKeyBuysTheSessionKeyOnceAndOnlyTheSessionKeyOpensKeyedRoutes) {
  Server s, other;
  int redeemed = 0;
  const std::string launch = s.launchKey([&] { ++redeemed; });
  EXPECT_EQ(launch.size(), 64u);
  EXPECT_NE(launch, s.launchKey());

  // The page's first exchange; the launch key is spent by it.
  const std::string traded = s.trade(launch);
  EXPECT_EQ(statusOf(traded), "200") << traded;
  EXPECT_NE(traded.find("Cache-Control: no-store\r\n"), std::string::npos) << traded;
  EXPECT_EQ(traded.find("Set-Cookie"), std::string::npos) << traded;
  const std::string session = traded.substr(traded.find("{\"key\":\"") + 8, 64);
  EXPECT_TRUE(traded.ends_with("\r\n\r\n{\"key\":\"" + session + "\"}")) << traded;
  EXPECT_EQ(session, s.key());
  EXPECT_NE(session, launch);
  EXPECT_NE(s.key(), other.key());
  EXPECT_EQ(redeemed, 1);

  struct Trade {
    std::string key;
    const char* why;
  };
  for (const Trade& t : {Trade{launch, "spent"}, Trade{session, "the session key is no launch key"},
                         Trade{other.launchKey(), "another server's"}, Trade{"", "none"}}) {
    EXPECT_EQ(statusOf(s.trade(t.key)), "403") << t.why;
  }
  EXPECT_EQ(redeemed, 1);
  const std::string got = s.get("/session", s.keyHeader());
  EXPECT_EQ(statusOf(got), "405") << got;

  struct Case {
    std::string headers;
    std::string status;
  };
  const std::string fresh = s.launchKey();
  const Case cases[] = {
      {"", "403"},
      {s.keyHeader(), "200"},
      {"x-zivra-key: " + s.key() + "\r\n", "200"},
      {"X-Zivra-Key: " + s.key() + "0\r\n", "403"},
      {"X-Zivra-Key: " + other.key() + "\r\n", "403"},
      {"X-Zivra-Key: " + fresh + "\r\n", "403"},  // a launch key opens nothing but "/session"
      {"Cookie: zivra_" + std::to_string(s.port) + "=" + s.key() + "\r\n", "403"},
  };
  for (const Case& k : cases) {
    const std::string answer = s.get("/secret", k.headers);
    EXPECT_EQ(statusOf(answer), k.status) << k.headers << "\n" << answer;
  }
  EXPECT_EQ(statusOf(s.get("/secret?key=" + s.key())), "403");
}

TEST(LaunchKey, CarriesKeyKnowsThePagesRequestsByTheirHeadersAlone) {
  Server s;
  const std::string launch = s.launchKey();
  const std::string session = s.key();
  auto carries = [&](const std::string& value) {
    httplib::Request req;
    if (!value.empty()) req.set_header(kKeyHeader, value);
    return s.server->carriesKey(req);
  };
  EXPECT_TRUE(carries(session));
  EXPECT_TRUE(carries(launch));
  EXPECT_FALSE(carries(""));
  EXPECT_FALSE(carries(session.substr(1)));
  EXPECT_FALSE(carries(Server().key()));
  ASSERT_EQ(statusOf(s.trade(launch)), "200");
  EXPECT_FALSE(carries(launch));  // spent
}

TEST(LoopbackGate, ThePageMayBeOpenedFromAnotherSiteButNothingElse) {
  Server s;
  // The launch page's load comes as cross-site from its file:// address.
  const std::string nav = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n";
  const std::string page = s.get("/", nav);
  EXPECT_EQ(statusOf(page), "200") << page;
  EXPECT_TRUE(page.ends_with(kPage[0].content));
  EXPECT_EQ(statusOf(s.get("/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n")), "403");
  EXPECT_EQ(statusOf(s.get("/secret", nav + s.keyHeader())), "403");
  EXPECT_EQ(statusOf(s.get("/open", nav)), "403");
}

TEST(LoopbackGate, OnlySameOriginOrUserRequestsPassOnEveryPath) {
  Server s;
  const std::string key = s.keyHeader();
  for (const char* target : {"/", "/secret", "/open", "/missing"}) {
    for (const char* site : {"same-site", "cross-site", "Same-Site", "other"}) {
      const std::string answer = s.get(target, key + "Sec-Fetch-Site: " + site + "\r\n");
      EXPECT_EQ(statusOf(answer), "403") << target << " " << site << "\n" << answer;
    }
    for (const char* site : {"same-origin", "none"}) {
      const std::string answer = s.get(target, key + "Sec-Fetch-Site: " + site + "\r\n");
      EXPECT_NE(statusOf(answer), "403") << target << " " << site << "\n" << answer;
    }
  }
}

TEST(LoopbackGate, PageFilesAllowOnlyTheirOwnOrigin) {
  Server s;
  for (const char* target : {"/", "/missing"}) {
    const std::string answer = s.get(target);
    EXPECT_NE(answer.find("Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-inline'; "
                          "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:;"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("X-Frame-Options: DENY\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << answer;
  }
}

// ---------------------------------------------------------------- limits

// The process's resident memory in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(LoopbackLimits, BodiesMustAnnounceALengthWithinTheLimit) {
  Server s;
  const std::string post =
      "POST /secret HTTP/1.1\r\n" + s.host() + s.keyHeader() + "Connection: close\r\n";
  struct Case {
    std::string headers;
    std::string status;
  };
  const Case cases[] = {
      {"Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n", "413"},
      {"Content-Length: 99999999999999999999999\r\n", "413"},
      {"", "411"},  // no length: answered at once instead of read until the client leaves
      {"Transfer-Encoding: chunked\r\n", "411"},
      {"Content-Length: 0\r\n", "200"},
  };
  for (const Case& k : cases) {
    // Nothing of the body is sent: the answer must not wait for it.
    const int sock = connectTo(s.port, 5s);
    const std::string request = post + k.headers + "\r\n";
    ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = readAll(sock);
    ::close(sock);
    EXPECT_EQ(statusOf(answer), k.status) << k.headers << "\n" << answer;
  }

  // A 2 MiB body is refused without the server holding it.
  const std::string big(2 * kBodyLimit, 'x');
  const std::size_t before = residentBytes();
  const int sock = connectTo(s.port);
  const std::string head = post + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  ::send(sock, head.data(), head.size(), MSG_NOSIGNAL);
  (void)::send(sock, big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  const std::string answer = readAll(sock);
  ::close(sock);
  EXPECT_EQ(statusOf(answer), "413") << answer;
  EXPECT_LT(residentBytes(), before + kBodyLimit);

  // The limit itself is accepted.
  httplib::Client c("127.0.0.1", s.port);
  c.set_default_headers({{kKeyHeader, s.key()}});
  auto full = c.Post("/secret", std::string(kBodyLimit, 'y'), "text/plain");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, "secret:" + std::to_string(kBodyLimit));
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(LoopbackLimits, IdleConnectionsNeitherBlockThePageNorCostAThreadEach) {
  Server s;
  const std::size_t before = threadCount();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connectTo(s.port));
  std::this_thread::sleep_for(500ms);
  // A connection closed to make room gives its count back before its thread
  // has quite ended, so the bound is on the count once those have gone.
  auto bounded = [&] { return threadCount() <= before + kMaxConnections; };
  EXPECT_TRUE(zivra::testing::eventually(bounded)) << threadCount() << " threads";

  const std::string page = s.get("/");
  EXPECT_EQ(statusOf(page), "200") << page;
  EXPECT_TRUE(zivra::testing::eventually(bounded)) << threadCount() << " threads";
  for (int sock : idle) ::close(sock);
}

TEST(LoopbackLimits, AServerBusyWithKeyedRequestsTurnsNewcomersAway) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside = 0;  // requests the server is answering
  Server s(2, [released, &inside] {
    ++inside;
    released.wait();
  });
  const std::string keyed = "X-Zivra-Key: " + s.key() + "\r\n";
  // The connection that bought the key may fill a slot a moment longer; a
  // request the server then closes or turns away for want of room tries again.
  const auto holdOne = [&] {
    std::string answer;
    for (int i = 0; i < 100 && (answer.empty() || statusOf(answer) == "503"); ++i) answer = s.get("/open", keyed);
    return answer;
  };
  auto busy1 = std::async(std::launch::async, holdOne);
  auto busy2 = std::async(std::launch::async, holdOne);
  // Both held by the server before the newcomer knocks, however slow the machine.
  const bool held = zivra::testing::eventually([&] { return inside == 2; });
  if (!held) release.set_value();  // lets the two end before the test does
  ASSERT_TRUE(held) << inside << " held";
  const std::string turnedAway = s.get("/");
  EXPECT_EQ(statusOf(turnedAway), "503") << turnedAway;
  release.set_value();
  EXPECT_EQ(statusOf(busy1.get()), "200");
  EXPECT_EQ(statusOf(busy2.get()), "200");
  EXPECT_EQ(statusOf(s.get("/")), "200");
}

// Connections that announced a body and send none: with a route that takes
// one they sit reading it; elsewhere they are refused before it.
std::vector<int> bodilessPosts(const Server& s, const std::string& path, int count) {
  std::vector<int> socks;
  const std::string request =
      "POST " + path + " HTTP/1.1\r\n" + s.host() + "Content-Length: 1000\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    socks.push_back(connectTo(s.port));
    ::send(socks.back(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  return socks;
}

TEST(LoopbackLimits, StrangersHoldingEverySlotCannotKeepThePageOut) {
  Server s;
  // Every slot taken by a stranger who is "sending" a body to a route that
  // takes one, and as many again knocking at the page with POST /.
  std::vector<int> holders = bodilessPosts(s, "/open", static_cast<int>(kMaxConnections));
  std::this_thread::sleep_for(300ms);
  std::vector<int> knockers = bodilessPosts(s, "/", static_cast<int>(kMaxConnections));
  for (int i = 0; i < 3; ++i) {
    const std::string answer = s.get("/secret", "X-Zivra-Key: " + s.key() + "\r\n");
    EXPECT_EQ(statusOf(answer), "200") << i << "\n" << answer;
  }
  // Each knocker was refused or, while it was still sending its headers,
  // closed to make room: none is left hanging.
  for (int sock : knockers) {
    const std::string answer = readAll(sock);
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 405 ")) << answer;
    ::close(sock);
  }
  for (int sock : holders) ::close(sock);
}

TEST(LoopbackLimits, ABodyOnAPathWithoutARouteIsRefusedUnread) {
  Server s;
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    for (const char* path : {"/", "/index.html", "/nothing"}) {
      // The body never comes: only an answer given before it ends the read.
      const int sock = connectTo(s.port, 5s);
      const std::string request = std::string(method) + " " + path + " HTTP/1.1\r\n" + s.host() +
                                  "Content-Length: 1000\r\n\r\n";
      ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
      const std::string answer = readAll(sock);
      ::close(sock);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 ")) << method << " " << path << "\n" << answer;
      EXPECT_NE(answer.find("Allow: GET, HEAD\r\n"), std::string::npos) << answer;
    }
  }
  // A route still takes its body.
  const std::string posted = rawExchange(s.port, "POST /secret HTTP/1.1\r\n" + s.host() + "X-Zivra-Key: " +
                                                     s.key() + "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(posted.ends_with("secret:3")) << posted;
}

TEST(LoopbackLimits, ABodyMustArriveWholeInTime) {
  Server s(kMaxConnections, {}, 500ms);
  const std::string head = "POST /secret HTTP/1.1\r\n" + s.host() + "X-Zivra-Key: " + s.key() +
                           "\r\nContent-Length: 10\r\nConnection: close\r\n\r\n";
  // Sent in pieces within the time: served.
  int sock = connectTo(s.port);
  ::send(sock, head.data(), head.size(), MSG_NOSIGNAL);
  for (const char* piece : {"01234", "56789"}) {
    std::this_thread::sleep_for(100ms);
    ::send(sock, piece, 5, MSG_NOSIGNAL);
  }
  const std::string served = readAll(sock);
  ::close(sock);
  EXPECT_TRUE(served.ends_with("secret:10")) << served;

  // Half of it, then nothing: the server closes without an answer, long
  // before the client's own read limit.
  sock = connectTo(s.port, 30s);
  ::send(sock, head.data(), head.size(), MSG_NOSIGNAL);
  ::send(sock, "01234", 5, MSG_NOSIGNAL);
  char byte = 0;
  const ssize_t got = ::recv(sock, &byte, 1, 0);
  ::close(sock);
  EXPECT_EQ(got, 0) << "the connection should have been closed, not timed out";
}

// ---------------------------------------------------------------- the port

TEST(LoopbackServer, ItsPortIsNeverShared) {
  Server s;
  // Were SO_REUSEPORT set on the listener, this bind would succeed and the
  // kernel would split connections between the two.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(s.port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_NE(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(sock);
}

}  // namespace
}  // namespace zivra
