// The test proxy itself: what each fault looks like to a client and to the
// server behind it, and which requests the built-in rules pick.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>

#include "fault_proxy.h"
#include "scripted_server.h"

namespace zivra::testing {
namespace {

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

struct FaultCase {
  const char* name;
  FaultAction action;
  bool serverSees;   // the request reached the server
  int clientStatus;  // 0: the client gets no whole answer
};

TEST(FaultProxyTest, EachFaultAsClientAndServerSeeIt) {
  const FaultCase cases[] = {
      {"forward", FaultAction::forward(), true, 200},
      {"delay", FaultAction::delay(300), true, 200},
      {"refuse", FaultAction::refuse(), false, 0},
      {"reset", FaultAction::reset(), false, 0},
      {"503", FaultAction::status503(), false, 503},
      {"lose answer", FaultAction::loseAnswer(), true, 0},
      {"truncate", FaultAction::truncate(), true, 0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    // A 2000-byte body lets the cases that expect 200 check that the whole body came through.
    server.setDefault({200, std::string(2000, 'x')});
    // Each case gets a fresh server and proxy, so the request list and the counts start empty; the
    // rule ignores the request and returns this case's action.
    FaultProxy proxy(portOf(server.url()), [&](const ProxiedRequest&) { return c.action; });
    httplib::Client client(proxy.url());
    client.set_keep_alive(true);  // the proxy must close it anyway
    const auto started = std::chrono::steady_clock::now();
    const auto answer = client.Post("/v1/conversations/c1/messages?x=1", "{\"body\":1}", "application/json");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.serverSees ? 1u : 0u);
    if (c.serverSees) {
      EXPECT_EQ(requests[0].body, "{\"body\":1}");
      // The client asked for keep-alive, yet the forwarded request carries "connection: close".
      EXPECT_EQ(requests[0].header("connection"), "close");
    }
    if (c.clientStatus == 0) {
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.clientStatus);
      if (c.clientStatus == 200) {
        EXPECT_EQ(answer->body.size(), 2000u);
      }
    }
    // Only the delay case has a timing check; its floor is the 300 ms given to FaultAction::delay.
    if (c.action.kind == FaultAction::Kind::Delay) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    }
    // Every action counts as one request, including those the server never sees.
    EXPECT_EQ(proxy.counts().requests, 1u);
  }
}

TEST(FaultProxyTest, CountsWhatItDidAndAClientMayCarryOn) {
  ScriptedServer server;
  // Only the second GET of /v1/sync matches, and the query string does not stop the match. The
  // first and third are forwarded, the second is reset, and /v1/me is forwarded because its path
  // differs: 4 requests, 3 forwarded, 1 reset, 3 at the server.
  FaultProxy proxy(portOf(server.url()), nthRequest("GET", "/v1/sync", 2, FaultAction::reset()));
  httplib::Client client(proxy.url());
  client.set_keep_alive(true);
  EXPECT_TRUE(client.Get("/v1/sync?after_id=0"));
  EXPECT_FALSE(client.Get("/v1/sync?after_id=0"));
  EXPECT_TRUE(client.Get("/v1/sync?after_id=0"));
  EXPECT_TRUE(client.Get("/v1/me"));
  const FaultCounts counts = proxy.counts();
  EXPECT_EQ(counts.requests, 4u);
  EXPECT_EQ(counts.forwarded, 3u);
  EXPECT_EQ(counts.reset, 1u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(FaultProxyTest, FirstMessagePostMatchesOnlyTheFirstPostToAConversation) {
  const FaultRule rule = firstMessagePost(FaultAction::refuse());
  // Each entry is method, path and request index. Only a POST to exactly a conversation's messages
  // path is refused, and only the first one; the later POST for c2 is forwarded.
  const std::pair<ProxiedRequest, FaultAction::Kind> seq[] = {
      {{"GET", "/v1/conversations/c1/messages", 0}, FaultAction::Kind::Forward},
      {{"POST", "/v1/conversations", 1}, FaultAction::Kind::Forward},
      {{"POST", "/v1/conversations/c1/messages/x", 2}, FaultAction::Kind::Forward},
      {{"POST", "/v1/conversations/c1/messages", 3}, FaultAction::Kind::Refuse},
      {{"POST", "/v1/conversations/c2/messages", 4}, FaultAction::Kind::Forward},
  };
  for (const auto& [request, kind] : seq) EXPECT_EQ(rule(request).kind, kind) << request.path;
}

TEST(FaultProxyTest, RandomFaultsHitAboutTheFractionAndRepeatForASeed) {
  const auto run = [](std::uint64_t seed) {
    const FaultRule rule = randomFaults(0.15, seed);
    std::map<FaultAction::Kind, int> kinds;
    // The index field feeds the rule, so one seed and the same indices must give the same map.
    for (std::uint64_t i = 0; i < 4000; ++i) ++kinds[rule({"GET", "/v1/sync", i}).kind];
    return kinds;
  };
  const auto kinds = run(7);
  EXPECT_EQ(kinds, run(7));
  // 15% of 4000 is 600 faulted requests; within 120 means 480 to 720.
  EXPECT_NEAR(4000 - kinds.at(FaultAction::Kind::Forward), 600, 120);
  for (auto k : {FaultAction::Kind::Refuse, FaultAction::Kind::Reset, FaultAction::Kind::Truncate,
                 FaultAction::Kind::LoseAnswer, FaultAction::Kind::Delay}) {
    // The count check comes first because at() throws for a kind that was never drawn; each listed
    // kind must appear more than 60 times.
    EXPECT_GT(kinds.count(k) ? kinds.at(k) : 0, 60);
  }
}

TEST(FaultProxyTest, DestructorCutsADelayShort) {
  ScriptedServer server;
  auto proxy = std::make_unique<FaultProxy>(portOf(server.url()),
                                            [](const ProxiedRequest&) { return FaultAction::delay(60'000); });
  std::thread caller([url = proxy->url()] {
    httplib::Client client(url);
    (void)client.Get("/v1/sync");
  });
  while (proxy->counts().delayed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto started = std::chrono::steady_clock::now();
  proxy.reset();
  caller.join();
  // A 60-second delay against a 10-second bound shows the destructor ended the wait instead of
  // sleeping it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The delayed request was dropped before it was forwarded.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zivra::testing
