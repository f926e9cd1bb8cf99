// The browser-mode loopback server over real HTTP: page files, "/rpc",
// "/poll", "/attach", the loopback refusals and stopping; the window's event
// queue; the browser's arguments.
#include "ui/browser_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "devserver_process.h"

namespace zivra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Makes a fresh, uniquely named directory under the system temporary directory and deletes it with
// everything inside when the object is destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six trailing X characters of this buffer in place, so the filled-in
    // pattern itself becomes the directory's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "zivra-tv-XXXXXX").string();
    // On failure nothing was created, so the constructor throws and the destructor never runs.
    if (!::mkdtemp(pattern.data())) throw Failure("mkdtemp failed");
    path_ = pattern;
  }
  // remove_all takes the files the tests wrote inside along with the directory.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Yields a plain string rather than a path, so results go straight to APIs taking std::string;
  // for example dir / "state.bin" names a file inside the directory.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Two top-level page files. The index body holds non-ASCII text, so the byte-for-byte body check
// also covers UTF-8 passing through unchanged.
const std::vector<PageFile> kPage = {
    {"index.html", "<!doctype html><p>страница</p>"},
    {"app.js", "console.log(1)"},
};

int portOf(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// The session key a new launch address of the server buys, as the page does.
std::string sessionKeyOf(LoopbackServer& server) {
  // The launch address carries its one-time key after "#k=". Only that part is posted, in the key
  // header, to "/session".
  const std::string launch = server.newLaunchAddress();
  httplib::Client c("127.0.0.1", server.port());
  auto res = c.Post("/session", {{kKeyHeader, launch.substr(launch.find("#k=") + 3)}}, "", "text/plain");
  if (!res || res->status != 200) throw Failure("the launch key was refused");
  // The session key is the "key" member of the JSON answer; at throws if the member is absent.
  return json::parse(res->body).at("key");
}

// A Bridge with no vault behind the browser-mode server over kPage; its
// clients carry the session key.
struct PhoneServer {
  // Members start in declaration order: dir, then bridge (whose state file lies inside dir), then
  // ui (which serves that bridge). Reordering the member declarations would hand the bridge a path
  // in a directory that does not yet exist.
  explicit PhoneServer(BrowserRouteOptions options = {}, const std::string& server = ZIVRA_DEFAULT_SERVER)
      : bridge(dir / "state.bin", server), ui(serveBrowserUI(bridge, kPage, options)) {
    // A server that failed to start leaves no address to parse, so the constructor stops here.
    if (!ui.ok) throw Failure("server did not start");
    // The port is taken from the address the server reports, not chosen by the test.
    port = portOf(ui.address);
    // Each PhoneServer buys its session key once; every client() afterwards sends it.
    key = sessionKeyOf(*ui.server);
  }
  // Stops the server in the destructor body, before ui, bridge and dir are destroyed in reverse
  // order, so the bridge it serves still exists while it stops.
  ~PhoneServer() { ui.stop(); }
  // The window the server's "/poll" hands events out from.
  BrowserWindow& window() const {
    // The returned reference stays valid only because the bridge keeps its own pointer to the
    // window; the cast result w goes away at return.
    auto w = std::dynamic_pointer_cast<BrowserWindow>(bridge.window());
    if (!w) throw Failure("no browser-mode window");
    return *w;
  }
  // A new client per call, with the session key set as a default header on every request it makes.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    // Bounds how long a test can hang on a single request, such as a waiting "/poll", to 60 s.
    c.set_read_timeout(60, 0);
    c.set_default_headers({{kKeyHeader, key}});
    return c;
  }

  // Must stay declared before bridge: see the constructor.
  TempDir dir;
  Bridge bridge;
  BrowserUI ui;
  int port = 0;
  std::string key;  // the session key
};

// Sends the text as it is over a fresh connection, from `from` when given,
// and returns everything read until the server closes or 30 s pass.
std::string rawExchange(int port, const std::string& request, const char* from = nullptr,
                        std::chrono::milliseconds pauseAfter = 0ms, const std::string& more = "") {
  // Raw sockets let the tests send headers that an HTTP client library would fix up or refuse, and
  // choose the source address.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_RCVTIMEO bounds each recv, so the 30 s limit counts silence, not the whole exchange.
  timeval limit{30, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  // Binding before connect picks the source address, for example 127.0.0.2. Every 127.x.x.x
  // address reaches the loopback device, and port 0 in local lets the kernel choose the port.
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(sock);
      throw Failure("bind failed");
    }
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  // The port must be in network byte order.
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
    ::close(sock);
    throw Failure("connect failed");
  }
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  // The rest is sent only when non-empty, after the pause, to deliver a request body late. Both
  // sends use MSG_NOSIGNAL, so a server that already closed gives an error instead of a SIGPIPE
  // that would kill the test process.
  if (!more.empty()) {
    std::this_thread::sleep_for(pauseAfter);
    ::send(sock, more.data(), more.size(), MSG_NOSIGNAL);
  }
  std::string out;
  char buf[4096];
  // recv returns 0 when the server closes and -1 on the time-out or an error; either ends the
  // loop.
  for (ssize_t n; (n = ::recv(sock, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(sock);
  return out;
}

std::string getRequest(int port, const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n" + extra + "\r\n";
}

// ---------------------------------------------------------------- events

TEST(EventQueue, KeepsTheNewestHundredAndOneOldestFirst) {
  // Pushes 150 events into a queue bounded at 101. The oldest 150 - 101 = 49 are dropped, so the
  // payloads kept run from "49" to "149".
  EventQueue queue;
  for (int i = 0; i < 150; ++i) queue.push("sync", std::to_string(i));
  auto events = queue.drain();
  ASSERT_EQ(events.size(), 101u);
  EXPECT_EQ(events.front().payload, "49");
  EXPECT_EQ(events.back().payload, "149");
  EXPECT_TRUE(queue.drain().empty());
}

TEST(EventQueue, PollAnswerEmbedsPayloadsAsValues) {
  // An empty batch is "[]" with no newline, while a non-empty one ends in a newline.
  EXPECT_EQ(pollAnswer({}), "[]");
  // Payloads go in as raw JSON values, not strings, while event names are escaped: the name a"b
  // becomes "a\"b".
  EXPECT_EQ(pollAnswer({{"sync", R"([{"conv":"c1"}])"}, {"a\"b", "7"}}),
            "[{\"event\":\"sync\",\"payload\":[{\"conv\":\"c1\"}]},"
            "{\"event\":\"a\\\"b\",\"payload\":7}]\n");
}

// Four threads push 20 events each while one thread drains in a loop. The total taken must be
// exactly 4 × 20 = 80.
TEST(EventQueue, ConcurrentPushersAndDrainersLoseNothingBelowTheBound) {
  EventQueue queue;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  // Reads done on each round, so the loop ends soon after the pushers have joined.
  std::thread drainer([&] {
    while (!done) taken += static_cast<int>(queue.drain().size());
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) queue.push("sync", "1");
    });
  }
  for (auto& p : pushers) p.join();
  done = true;
  drainer.join();
  // A last drain after joining collects whatever arrived after the drainer's final round.
  taken += static_cast<int>(queue.drain().size());
  EXPECT_EQ(taken, 80);  // never more than 81 queued, so nothing was trimmed
}

TEST(BrowserWindow, EachWindowQueuesItsOwnEventsAndDispatchRunsAtOnce) {
  // Two separate windows, to show that one window's events never show up in the other's queue.
  BrowserWindow first(1), second(2);
  first.Emit("sync", "[1]");
  first.Emit("typing", R"({"conv":"c1"})");
  EXPECT_TRUE(second.drainEvents().empty());
  EXPECT_EQ(pollAnswer(first.drainEvents()),
            "[{\"event\":\"sync\",\"payload\":[1]},"
            "{\"event\":\"typing\",\"payload\":{\"conv\":\"c1\"}}]\n");
  EXPECT_TRUE(first.drainEvents().empty());

  bool ran = false;
  // Dispatch runs the callable before returning, so ran is already true on the next line.
  first.Dispatch([&] { ran = true; });
  EXPECT_TRUE(ran);
  // An empty callable is accepted; the test only needs the call to return.
  first.Dispatch(nullptr);
}

// ---------------------------------------------------------------- page files

TEST(PhoneServer, ServesThePageFolder) {
  // The window the bridge holds reports the same port the server's address names.
  PhoneServer s;
  auto window = std::dynamic_pointer_cast<BrowserWindow>(s.bridge.window());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->port(), s.port);
  EXPECT_EQ(s.ui.address, "http://127.0.0.1:" + std::to_string(s.port) + "/");

  auto c = s.client();
  // The root path serves index.html itself, marked no-store.
  auto root = c.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, kPage[0].content);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root->get_header_value("Cache-Control"), "no-store");

  auto js = c.Get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // Asking for index.html by name redirects to "./", so the page has only one address.
  auto index = c.Get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 301);
  EXPECT_EQ(index->get_header_value("Location"), "./");

  // An unknown file, a path under a folder (though app.js exists at the top level) and an encoded
  // "../" all get 404, still marked no-store.
  for (const char* missing : {"/nope.css", "/sub/app.js", "/..%2Fapp.js"}) {
    auto res = c.Get(missing);
    ASSERT_TRUE(res) << missing;
    EXPECT_EQ(res->status, 404) << missing;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << missing;
  }
}

// ---------------------------------------------------------------- /rpc

TEST(PhoneServer, RpcReadsOneRequestObjectAndAnswersTheDispatcher) {
  // Every "/rpc" answer is HTTP 200; success or failure is carried in the JSON "ok" member.
  PhoneServer s;
  auto c = s.client();
  struct Case {
    std::string body;
    bool ok;
  };
  // Accepted: an object with a string method and args absent or empty; trailing text after the
  // object is ignored. Refused: an empty body, text that is not JSON, a method that is not a
  // string, an argument appInfo does not take, and an array.
  const Case cases[] = {
      {R"({"method":"appInfo"})", true},  // no args: an empty list
      {R"({"method":"appInfo","args":[],"extra":1} and then some text)", true},
      {"", false},
      {"not json", false},
      {R"({"method":5})", false},
      {R"({"method":"appInfo","args":[1]})", false},
      {"[1,2]", false},
  };
  for (const Case& k : cases) {
    auto res = c.Post("/rpc", k.body, "application/json");
    ASSERT_TRUE(res) << k.body;
    EXPECT_EQ(res->status, 200) << k.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    // "/rpc" bodies carry no trailing newline, unlike "/poll" answers.
    EXPECT_NE(res->body.back(), '\n') << k.body;
    json answer = json::parse(res->body);
    EXPECT_EQ(answer["ok"], k.ok) << k.body << " -> " << res->body;
    if (k.ok) {
      EXPECT_EQ(answer["data"]["state"], s.dir / "state.bin");
    } else {
      // The members come in sorted order, "error" before "ok", as nlohmann::json's default object
      // type keeps them. So the whole body can be compared as text.
      EXPECT_EQ(res->body, R"({"error":)" + answer["error"].dump() + R"(,"ok":false})");
      EXPECT_FALSE(answer["error"].get<std::string>().empty());
    }
  }
}

TEST(PhoneServer, RpcRefusesOtherMethodsAndPeers) {
  PhoneServer s;
  auto c = s.client();
  // A GET to "/rpc" gets 405 with a fixed body. The body looks like JSON, but it is served as
  // text/plain with nosniff so a browser does not treat it as script or data.
  auto get = c.Get("/rpc");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "{\"ok\":false,\"error\":\"method\"}\n");
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get->get_header_value("Cache-Control"), "no-store");
  // Exactly one Content-Type header, so no second one can contradict text/plain.
  EXPECT_EQ(get->get_header_value_count("Content-Type"), 1u);

  // Another loopback address is still not the peer "/rpc" trusts.
  const std::string post = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nConnection: close\r\nContent-Length: 20\r\n\r\n"
                           R"({"method":"appInfo"})";
  const std::string refused = rawExchange(s.port, post, "127.0.0.2");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n{\"ok\":false,\"error\":\"forbidden\"}\n")) << refused;
  // The page itself is served to it: only "/rpc" tests the peer.
  EXPECT_TRUE(rawExchange(s.port, getRequest(s.port, "/"), "127.0.0.2").starts_with("HTTP/1.1 200"));
}

// ---------------------------------------------------------------- loopback refusals

TEST(PhoneServer, RefusesRequestsAnotherSiteCouldMake) {
  // Each of these requests could be made by a page from some other site. Each is tried on all four
  // kinds of path and must get the "forbidden" answer, even "/", which needs no session key.
  PhoneServer s;
  const std::string p = std::to_string(s.port);
  // A wrong Host name or port is refused whatever the Origin. A present Origin that is another
  // site, "null", or loopback on another port is refused, as is Sec-Fetch-Site cross-site.
  const std::string bad[] = {
      "Host: evil.example:" + p,                                   // a rebound name
      "Host: 127.0.0.1:1",                                         // another port
      "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example",  // another origin
      "Host: 127.0.0.1:" + p + "\r\nOrigin: null",
      "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:1",
      "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site",
  };
  const std::string good[] = {
      "Host: 127.0.0.1:" + p,
      "Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p,
      "Host: [::1]:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin",
  };
  // The attach path has a valid-looking query, so a refusal cannot come from a malformed request.
  for (const char* path : {"/", "/rpc", "/poll", "/attach?conv=c&seq=1"}) {
    for (const std::string& headers : bad) {
      const std::string answer = rawExchange(
          s.port, std::string("GET ") + path + " HTTP/1.1\r\n" + headers + "\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << path << " " << headers << "\n" << answer;
      EXPECT_TRUE(answer.ends_with("{\"ok\":false,\"error\":\"forbidden\"}\n")) << answer;
    }
  }
  // Only "/" is tried for the accepted headers, since the raw requests carry no session key.
  for (const std::string& headers : good) {
    const std::string answer =
        rawExchange(s.port, "GET / HTTP/1.1\r\n" + headers + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << headers << "\n" << answer;
  }
}

// ---------------------------------------------------------------- the session key

TEST(PhoneServer, ProtectedPathsNeedTheSessionKeyAndASameOriginCaller) {
  // Each raw request below differs from the next in one header. That shows which one alone opens
  // or closes the protected paths.
  PhoneServer s;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  const std::string key = std::string(kKeyHeader) + ": " + s.key + "\r\n";
  // Headers are left open: each case adds its own lines, then the blank line and the 20-byte body.
  const std::string rpc = "POST /rpc HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: 20\r\n";
  const std::string body = R"({"method":"appInfo"})";
  // One digit off; flipped, never overwritten with a fixed digit the key may already end in.
  std::string wrongKey = s.key;
  wrongKey.back() = wrongKey.back() == '0' ? '1' : '0';
  struct Case {
    std::string request;
    const char* status;
  };
  // Without the key, "/rpc", "/poll" and "/attach" all get 403. Sec-Fetch-Site same-site is
  // refused even with the key and even for "/", while same-origin with the key passes.
  const Case cases[] = {
      {rpc + "\r\n" + body, "403"},
      {getRequest(s.port, "/poll"), "403"},
      {getRequest(s.port, "/attach?conv=c1&seq=1"), "403"},
      {rpc + key + "\r\n" + body, "200"},
      {rpc + "X-Zivra-Key: " + wrongKey + "\r\n\r\n" + body, "403"},
      // The key in a cookie, where it used to travel, opens nothing.
      {rpc + "Cookie: zivra_" + std::to_string(s.port) + "=" + s.key + "\r\n\r\n" + body, "403"},
      // A page on another local port is "same-site": no way in, key or not.
      {rpc + key + "Sec-Fetch-Site: same-site\r\n\r\n" + body, "403"},
      {getRequest(s.port, "/poll", key + "Sec-Fetch-Site: same-site\r\n"), "403"},
      {getRequest(s.port, "/", "Sec-Fetch-Site: same-site\r\n"), "403"},
      {rpc + key + "Sec-Fetch-Site: same-origin\r\n\r\n" + body, "200"},
      // Methods "/rpc" has no use for are refused, and never cached.
      {"TRACE /rpc HTTP/1.1\r\n" + host + key + "Connection: close\r\n\r\n", "405"},
  };
  for (const Case& k : cases) {
    const std::string answer = rawExchange(s.port, k.request);
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + k.status)) << k.request << "\n" << answer;
    // Every answer on "/rpc" or "/poll" must carry no-store, refusals included. The spaces around
    // the path keep the match to the request line.
    if (k.request.find(" /rpc ") != std::string::npos || k.request.find(" /poll ") != std::string::npos) {
      EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << answer;
    }
  }
}

// ---------------------------------------------------------------- /poll

TEST(PhoneServer, PollWaitersAreBounded) {
  // A 2 s deadline lets the waiters that fill the slots end quickly with empty answers.
  PhoneServer s({.pollDeadline = 2s});
  std::vector<std::future<httplib::Result>> waiting;
  // Each async task makes its own client, so the kMaxPollWaiters polls run on separate connections
  // at once.
  for (int i = 0; i < kMaxPollWaiters; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return s.client().Get("/poll"); }));
  }
  // Gives every waiter time to be held by the server before the extra poll arrives.
  std::this_thread::sleep_for(500ms);
  const auto before = std::chrono::steady_clock::now();
  // One poll beyond the bound is answered 503 at once rather than queued behind the others.
  auto extra = s.client().Get("/poll");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The held polls end at their deadline with "[]", without the newline a non-empty answer has.
  for (auto& w : waiting) {
    auto res = w.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "[]");
  }
  // The waits are over, so a poll is taken again.
  s.window().Emit("sync", "1");
  // With the event queued first, this poll returns at once and shows that a slot was freed.
  EXPECT_EQ(s.client().Get("/poll")->status, 200);
}

TEST(PhoneServer, PollAnswersEmptyAfterItsDeadline) {
  // Reaching the deadline is an ordinary empty answer, not an error status.
  PhoneServer s({.pollDeadline = 300ms});
  auto res = s.client().Get("/poll");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "[]");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
}

TEST(PhoneServer, PollTakesWhatIsQueuedAtOnce) {
  PhoneServer s;
  // Events queued before any poll is waiting are handed out by the next poll at once, oldest
  // first.
  for (int i = 0; i < 3; ++i) s.window().Emit("sync", "[" + std::to_string(i) + "]");
  auto res = s.client().Get("/poll");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            "[{\"event\":\"sync\",\"payload\":[0]},{\"event\":\"sync\",\"payload\":[1]},"
            "{\"event\":\"sync\",\"payload\":[2]}]\n");
  // The poll drained the window's queue, so nothing is handed out twice.
  EXPECT_TRUE(s.window().drainEvents().empty());

  // The same bound of 101 holds behind "/poll": 150 emitted, the first 49 dropped.
  for (int i = 0; i < 150; ++i) s.window().Emit("sync", std::to_string(i));
  auto many = s.client().Get("/poll");
  ASSERT_TRUE(many);
  json events = json::parse(many->body);
  ASSERT_EQ(events.size(), 101u);
  EXPECT_EQ(events.front()["payload"], 49);
  EXPECT_EQ(events.back()["payload"], 149);
}

TEST(PhoneServer, EmitReachesAWaitingPoll) {
  // The poll starts on another thread and is waiting when the bridge emits.
  PhoneServer s;
  auto poll = std::async(std::launch::async, [&] { return s.client().Get("/poll"); });
  std::this_thread::sleep_for(400ms);  // let the poll start waiting
  // Emitting through the bridge, not the window, shows the bridge routes events to the window
  // "/poll" serves.
  s.bridge.emit("sync", R"([{"conv":"c1"}])");
  auto res = poll.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[{\"event\":\"sync\",\"payload\":[{\"conv\":\"c1\"}]}]\n");
}

TEST(PhoneServer, AnEventWakesAWaitingPollAtOnce) {
  // A poll that only looked at the queue every interval would hold this one
  // for a minute.
  PhoneServer s({.pollDeadline = 120s, .pollInterval = 60s});
  // With a 120 s deadline, only a wake-up by the event can answer within the 30 s allowed below.
  auto poll = std::async(std::launch::async, [&] { return s.client().Get("/poll"); });
  std::this_thread::sleep_for(300ms);
  s.window().Emit("sync", "1");
  // Bounds the wait with wait_for, so a poll that was not woken fails the test here.
  ASSERT_EQ(poll.wait_for(30s), std::future_status::ready);
  auto res = poll.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[{\"event\":\"sync\",\"payload\":1}]\n");
}

TEST(PhoneServer, PollOfAClientThatLeftTakesNothing) {
  // A 1 s interval is how often the server looks again at a waiting poll.
  PhoneServer s({.pollInterval = 1s});
  httplib::Client impatient("127.0.0.1", s.port);
  impatient.set_default_headers({{kKeyHeader, s.key}});
  // A read time-out of 0 s and 300000 µs, that is 300 ms, so the client gives up long before the
  // server would answer.
  impatient.set_read_timeout(0, 300000);
  EXPECT_FALSE(impatient.Get("/poll"));  // gives up and closes
  std::this_thread::sleep_for(1500ms);    // the server's check after the close has run
  s.window().Emit("sync", "1");
  std::this_thread::sleep_for(1500ms);    // a poll still waiting would have drained it by now
  EXPECT_EQ(s.window().drainEvents().size(), 1u);
}

TEST(PhoneServer, StopEndsWaitingPollsAndOpenConnections) {
  PhoneServer s;
  // Keep-alive holds the connection open and idle after its answer, so stop must close a
  // connection that has no request in flight.
  httplib::Client kept("127.0.0.1", s.port);
  kept.set_keep_alive(true);
  ASSERT_TRUE(kept.Get("/"));  // an idle keep-alive connection stays open
  auto poll = std::async(std::launch::async, [&] { return s.client().Get("/poll"); });
  std::this_thread::sleep_for(300ms);
  s.ui.stop();  // returns only when every connection's thread has ended
  auto res = poll.get();
  // The waiting poll either fails or ends with an empty body; it gets no events.
  EXPECT_TRUE(!res || res->body.empty());
  // The server no longer accepts connections after stop.
  EXPECT_FALSE(s.client().Get("/"));
  s.ui.stop();  // a second stop is harmless
}

// ---------------------------------------------------------------- header time-out

TEST(LoopbackServer, LimitsOnlyTheTimeToSendHeaders) {
  // The server is built from a function returning its options. The only route echoes the request
  // body back as plain text.
  auto server = LoopbackServer::start([](int) {
    LoopbackOptions options;
    options.routes.push_back({"/echo", false, {}, [](const httplib::Request& req, httplib::Response& res) {
                                res.set_content(req.body, "text/plain");
                              }});
    // 200 ms limits only how long the request line and headers may take to arrive.
    options.headerTimeout = 200ms;
    return options;
  });
  ASSERT_TRUE(server);
  const int port = (*server)->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Headers that never end: the server closes without an answer.
  EXPECT_EQ(rawExchange(port, "POST /echo HTTP/1.1\r\n" + host), "");
  // A body that comes late is still read.
  const std::string answer = rawExchange(
      port, "POST /echo HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: 5\r\n\r\n", nullptr,
      600ms, "hello");
  // The body came 600 ms after the headers, three times the header limit, yet it is still read and
  // echoed.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("hello")) << answer;
}

// ---------------------------------------------------------------- /attach

TEST(PhoneServer, AttachWithoutAVaultOrMessageIsNotFound) {
  // This bridge has no vault, so every attachment lookup fails.
  PhoneServer s;
  auto c = s.client();
  // A missing conv, a missing seq and a non-numeric seq all give 404 with the same fixed text and
  // nosniff.
  for (const char* path : {"/attach", "/attach?conv=c1", "/attach?conv=c1&seq=x"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "нет файла\n");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

// Parses a call's answer and throws unless "ok" is true. Returns the data member as JSON text, or
// "" when there is none.
std::string expectOk(const std::string& envelope) {
  json answer = json::parse(envelope);
  if (answer["ok"] != true) throw Failure("call failed: " + envelope);
  return answer.contains("data") ? answer["data"].dump() : "";
}

// Two people on the dev server: bob sends alice a picture and a text; alice's
// browser-mode server hands the picture out.
TEST(PhoneServer, AttachShowsOnlyRealPicturesAndHandsTheRestOutAsDownloads) {
  // Both people use the same running server: alice through her browser-mode server, bob through a
  // bare Bridge.
  DevServerProcess server;
  PhoneServer alice({}, server.url());
  TempDir bobDir;
  Bridge bob(bobDir / "state.bin");
  // The process id makes the logins differ between test processes running at once against a
  // server.
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string aliceLogin = "alice_" + tag, bobLogin = "bob_" + tag;
  // Quick sign-in runs a sync engine, which the history view hands new envelopes to.
  expectOk(alice.bridge.call("quickLogin", {aliceLogin, "password-123", "", "register"}));
  expectOk(bob.call("createVault", {"vault-pass", server.url(), bobLogin, "password-123", ""}));

  // The conversation id bob gets back is used for both sides below.
  const std::string conv = json::parse(expectOk(bob.call("startChat", {aliceLogin})))["conv"];
  // Writes the content to a file in bob's directory, sends it, and returns the seq the message
  // got.
  auto sendFile = [&](const std::string& name, const std::string& content) -> std::int64_t {
    const std::string file = bobDir / name;
    std::ofstream(file, std::ios::binary) << content;
    return json::parse(expectOk(bob.call("sendFile", {conv, file})))["seq"];
  };
  // The string has an explicit length of 28 bytes: the eight-byte PNG signature followed by 20
  // bytes of text. Only its first bytes make it a picture.
  const std::string picture("\x89PNG\r\n\x1a\nnot really a picture", 28);
  const std::int64_t pictureSeq = sendFile("cat.png", picture);
  // The same bytes under a second name; alice's copy is later relabelled as HTML.
  const std::int64_t mislabelledSeq = sendFile("cat2.png", picture);
  // Both the HTML and the SVG carry script, so serving either inline would run it.
  const std::int64_t htmlSeq = sendFile("page.html", "<script>parent.zivraRpc('x')</script>");
  const std::int64_t svgSeq = sendFile("pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>");
  expectOk(bob.call("send", {conv, "привет"}));

  // Alice opens the chat so its history, including bob's messages, can be read.
  expectOk(alice.bridge.call("startChat", {bobLogin}));
  json history = json::parse(expectOk(alice.bridge.call("history", {conv})));
  std::int64_t textSeq = 0;
  // Keeps the seq of the text message, which has no attachment, for the 404 case.
  for (const auto& m : history) {
    if (m["kind"] == "text") textSeq = m["seq"];
  }
  ASSERT_NE(textSeq, 0) << history.dump();
  // Changes one of alice's stored messages, as a hostile label or damage would.
  auto damage = [&](std::int64_t seq, auto change) {
    ASSERT_TRUE(alice.bridge.store()->Do([&](Vault& v) -> Status {
      for (Message& m : v.Chats.at(conv).Messages) {
        if (m.Seq == seq) change(m);
      }
      return {};
    }));
  };
  // The stored type now says HTML, but the answer below is still image/png, decided by the body's
  // first bytes.
  damage(mislabelledSeq, [](Message& m) { m.Mime = "text/html"; });

  // Only a body that is a picture by its first bytes is shown as one; the
  // rest is a download that nothing may sniff or run.
  auto c = alice.client();
  struct Case {
    std::int64_t seq;
    const char* type;
    bool download;
  };
  // Pictures are served inline as image/png. HTML and SVG go out as application/octet-stream
  // downloads.
  for (const Case& k : {Case{pictureSeq, "image/png", false}, Case{mislabelledSeq, "image/png", false},
                        Case{htmlSeq, "application/octet-stream", true},
                        Case{svgSeq, "application/octet-stream", true}}) {
    auto res = c.Get("/attach?conv=" + conv + "&seq=" + std::to_string(k.seq));
    ASSERT_TRUE(res) << k.seq;
    EXPECT_EQ(res->status, 200) << k.seq;
    EXPECT_EQ(res->get_header_value("Content-Type"), k.type) << k.seq;
    // httplib returns "" for a header that is absent, so pictures must carry no
    // Content-Disposition at all.
    EXPECT_EQ(res->get_header_value("Content-Disposition"), k.download ? "attachment" : "") << k.seq;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << k.seq;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox") << k.seq;
    // Never kept: a browser's disk cache would outlive the message.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << k.seq;
  }
  // The picture's body comes back byte for byte.
  EXPECT_EQ(c.Get("/attach?conv=" + conv + "&seq=" + std::to_string(pictureSeq))->body, picture);

  // A text message has no attachment: 404 with the fixed text, still under the sandbox policy.
  auto text = c.Get("/attach?conv=" + conv + "&seq=" + std::to_string(textSeq));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 404);
  EXPECT_EQ(text->body, "нет файла\n");
  EXPECT_EQ(text->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");

  // A damaged record: first a key that does not open the data, then an id
  // the server does not know.
  const std::string path = "/attach?conv=" + conv + "&seq=" + std::to_string(pictureSeq);
  // Flipping the lowest bit of the key's first byte makes decryption fail, giving 500.
  damage(pictureSeq, [](Message& m) { m.AttachKey[0] ^= 1; });
  auto broken = c.Get(path);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, "не удалось расшифровать\n");
  // The key is still damaged here, yet the answer is 502. The fetch from the server fails before
  // any decryption is tried.
  damage(pictureSeq, [](Message& m) { m.AttachID = "no-such-attachment"; });
  auto missing = c.Get(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 502);
  EXPECT_EQ(missing->body, "сервер не отдал файл\n");
}

// ---------------------------------------------------------------- the browser

TEST(Browser, ArgumentsAreTheApplicationSwitchesWithAFixedWindowClass) {
  // The address and the profile folder are the only inputs; the rest of the list, its order and
  // the window class are fixed.
  EXPECT_EQ(appWindowArgs("http://127.0.0.1:5/", "/data/browser"),
            (std::vector<std::string>{
                "--app=http://127.0.0.1:5/", "--window-size=960,680", "--window-position=120,40",
                "--user-data-dir=/data/browser", "--no-first-run", "--no-default-browser-check",
                "--disable-features=Translate,MediaRouter", "--disable-background-networking",
                "--class=zivra"}));
}

// The expected values are compared after parsing, so member order and spacing in the produced text
// do not matter.
TEST(Browser, ProfilePreferencesTurnOffPasswordSavingAndTranslationAndKeepTheRest) {
  const json off = json::parse(R"({"credentials_enable_service":false,
      "profile":{"password_manager_enabled":false},"translate":{"enabled":false}})");
  struct Case {
    const char* existing;
    json expected;
  };
  // Empty text, text that is not JSON and a JSON array are each replaced by just the three
  // settings. An existing object keeps its other members, and "translate":7 is replaced by an
  // object.
  const Case cases[] = {
      {"", off},
      {"not json", off},
      {"[1,2]", off},
      // The browser's own members stay; ours win over what it had, even
      // where a member of ours was no object.
      {R"({"browser":{"window_placement":{"left":5}},"profile":{"name":"x","password_manager_enabled":true},
           "translate":7,"credentials_enable_service":true})",
       json::parse(R"({"browser":{"window_placement":{"left":5}},"credentials_enable_service":false,
           "profile":{"name":"x","password_manager_enabled":false},"translate":{"enabled":false}})")},
  };
  // Each case is reported with the preferences text it started from.
  for (const Case& c : cases) EXPECT_EQ(json::parse(appProfilePreferences(c.existing)), c.expected) << c.existing;
}

TEST(Browser, LaunchPageIsTitledBeforeItSendsTheBrowserOn) {
  // The launch address carries its key after "#k=", so the secret is part of the page text.
  const std::string text = launchPageText("http://127.0.0.1:5/#k=SECRET");
  const auto title = text.find("<title>Zivra</title>");
  ASSERT_NE(title, std::string::npos) << text;
  // The title must come earlier in the text than the address with its key and than the first meta
  // tag.
  EXPECT_LT(title, text.find("SECRET")) << text;
  EXPECT_LT(title, text.find("<meta")) << text;
}

TEST(Browser, FoundOnTheSearchPathInOrder) {
  // The search path is pointed at this directory alone, so only programs made here can be found.
  TempDir dir;
  // Each program is a shell script marked executable for the owner.
  auto makeProgram = [&](const std::string& name) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  };
  // A PATH that was unset is put back as an empty string.
  const char* saved = std::getenv("PATH");
  const std::string oldPath = saved ? saved : "";
  ::setenv("PATH", (dir / "").c_str(), 1);
  // With nothing on the path, the answer is "".
  EXPECT_EQ(findBrowser(), "");
  // A directory bearing a program's name is skipped.
  std::filesystem::create_directory(dir / "msedge");  // a folder is no program
  makeProgram("chromium");
  // Each program made later is preferred over those made before it, which pins down the search
  // order.
  EXPECT_EQ(findBrowser(), dir / "chromium");
  makeProgram("google-chrome");
  EXPECT_EQ(findBrowser(), dir / "google-chrome");
  makeProgram("chrome");
  EXPECT_EQ(findBrowser(), dir / "chrome");
  ::setenv("PATH", oldPath.c_str(), 1);
}

// The program true exits 0 at once, standing in for a browser that starts and quits.
TEST(Browser, OpenAppWindowMakesTheProfileAndReportsAFailedStart) {
  TempDir dir;
  // The profile's parent folders do not exist yet; opening the window creates all of them.
  const std::string profile = dir / "a/b/browser";
  auto process = openAppWindow("true", "http://127.0.0.1:1/", profile);
  ASSERT_TRUE(process);
  // wait yields the exit code; -1 stands for no code at all.
  EXPECT_EQ(process->wait().value_or(-1), 0);
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  const auto perms = std::filesystem::status(profile).permissions();
  // The profile folder is open to its owner only.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  const std::string prefs = profile + "/Default/Preferences";
  std::ifstream read(prefs);
  EXPECT_EQ(json::parse(read).at("translate"), json::parse(R"({"enabled":false})"));
  EXPECT_EQ(std::filesystem::status(prefs).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Once the browser keeps them as they should be, the file is its own: a
  // second start does not write it again.
  std::ofstream(prefs) << R"({"credentials_enable_service":false,"profile":{"password_manager_enabled":false},
                              "translate":{"enabled":false},"zz":1})";
  // The write time is set back an hour, so a rewrite is seen even on a file system with coarse
  // timestamps.
  const auto written = std::filesystem::last_write_time(prefs);
  std::filesystem::last_write_time(prefs, written - 1h);
  ASSERT_TRUE(prepareAppProfile(profile));
  // The file already holds the three settings, so preparing the profile leaves it, extra member
  // included, untouched.
  EXPECT_EQ(std::filesystem::last_write_time(prefs), written - 1h);
  // A program that does not exist is reported as a failed start.
  EXPECT_FALSE(openAppWindow(dir / "missing", "http://127.0.0.1:1/", profile));
}

}  // namespace
}  // namespace zivra
