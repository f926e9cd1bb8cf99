// zivra-devserver over real HTTP: each test starts its own server process and
// speaks the wire protocol to it directly.
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "devserver_process.h"
#include "core/result.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
using testing::TempDir;

// Password hashing at full cost only slows these tests down.
const std::vector<std::string> kFastHashing = {"--pbkdf2-iterations", "1000"};

// Takes the caller's list by value and appends the cheap-hashing switches after it, so every
// server started through here gets them. For example {"--db", db} becomes {"--db", db,
// "--pbkdf2-iterations", "1000"}.
std::vector<std::string> withFastHashing(std::vector<std::string> extra) {
  extra.insert(extra.end(), kFastHashing.begin(), kFastHashing.end());
  return extra;
}

// One HTTP reply as the tests inspect it. The raw text is kept alongside the parsed body for
// failure messages and for checking member order, because nlohmann::json keeps object keys sorted
// and loses the order they were sent in.
struct Answer {
  int status = 0;
  json body;         // null when the body is not JSON
  std::string raw;
  // Gives the "error" member only when the body is an object that has one, and an empty string
  // otherwise. Tests can therefore assert that an error text is present without first checking the
  // body's shape.
  std::string error() const { return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : ""; }
};

// Thin wrapper over one httplib::Client bound to the server's URL. Every verb funnels through
// answer(), so a request that never completes throws Failure instead of yielding a status the test
// might misread.
class Wire {
 public:
  explicit Wire(const std::string& url) : http_(url) {}

  // An empty token sends no Authorization header at all, which is how the tests probe requests
  // made without credentials.
  Answer get(const std::string& path, const std::string& token = "") {
    return answer(http_.Get(path, headers(token)));
  }
  // The JSON body is dumped to text. A nullptr body, as the logout calls pass, goes out as the
  // literal "null".
  Answer post(const std::string& path, const json& body, const std::string& token = "") {
    return postRaw(path, body.dump(), token);
  }
  // Sends any bytes labelled as JSON, so malformed, non-UTF-8 or oversized bodies reach the server
  // exactly as written.
  Answer postRaw(const std::string& path, const std::string& body, const std::string& token = "") {
    return answer(http_.Post(path, headers(token), body, "application/json"));
  }
  Answer put(const std::string& path, const json& body, const std::string& token) {
    return answer(http_.Put(path, headers(token), body.dump(), "application/json"));
  }
  // Attachment bytes are authorized by X-Upload-Token rather than a bearer token. An empty token
  // leaves the header out, which the attachment test expects to be refused with 403.
  Answer upload(const std::string& id, const std::string& bytes, const std::string& uploadToken) {
    httplib::Headers h;
    if (!uploadToken.empty()) h.emplace("X-Upload-Token", uploadToken);
    return answer(http_.Put("/v1/attachments/" + id, h, bytes, "application/octet-stream"));
  }

  // Raw client access for replies whose body is not JSON, such as downloaded attachment bytes, and
  // for reading response headers.
  httplib::Client& client() { return http_; }

 private:
  // Builds "Bearer <token>" only for a non-empty token. An empty string therefore means no header
  // rather than an empty credential.
  static httplib::Headers headers(const std::string& token) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  // A null Result means the exchange failed below HTTP (refused, reset, timed out), and its
  // httplib error name goes into the Failure. Otherwise the body is parsed with exceptions turned
  // off, so non-JSON text yields a discarded value, which is replaced by null so that checks like
  // is_object() stay simply false.
  static Answer answer(const httplib::Result& res) {
    if (!res) throw Failure("request failed: " + httplib::to_string(res.error()));
    Answer a{res->status, json::parse(res->body, nullptr, false), res->body};
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
  }

  httplib::Client http_;
};

// One signed-in session. The uid is shared by all of an account's devices, while each sign-in gets
// its own token.
struct User {
  std::string uid;
  std::string login;
  std::string token;
};

// Builds a key-publish body whose key strings carry the tag, so a later fetch shows which publish
// was read back (ik-desk rather than ik-old). The registration id 4000000000 lies above the signed
// 32-bit maximum of 2147483647, and a later test expects it back unchanged. One-time keys are
// named "ec:<id>": tag "desk" with ids {30, 10} gives {"ec:30": "otk-desk-30", "ec:10":
// "otk-desk-10"}.
json bundleBody(std::int64_t device, const std::string& tag, const std::vector<int>& oneTimeKeyIds) {
  json b = {{"device_id", device},
            {"device_name", "windows"},
            {"registration_id", 4000000000u},
            {"identity_key", "ik-" + tag},
            {"signing_key", "sk-" + tag},
            {"signed_pre_key", "spk-" + tag},
            {"signed_pre_key_id", 7},
            {"spk_signature", "sig-" + tag}};
  // Without ids the body carries no one_time_keys member at all, as opposed to an empty object.
  if (!oneTimeKeyIds.empty()) {
    for (int id : oneTimeKeyIds) b["one_time_keys"]["ec:" + std::to_string(id)] = "otk-" + tag + "-" + std::to_string(id);
  }
  return b;
}

// Each test gets its own server process. srv_ is declared before wire_, so member initialization
// starts the server before wire_ reads its URL; swapping the two declarations would hand wire_ the
// URL of a server not yet built.
class DevServerTest : public ::testing::Test {
 protected:
  // Subclasses pass extra server switches through here; the cheap-hashing switches are always
  // appended.
  explicit DevServerTest(std::vector<std::string> extra = {}) : srv_(withFastHashing(std::move(extra))), wire_(srv_.url()) {}

  // Registers with a fixed password and device. Any non-200 reply throws with the raw reply, so a
  // broken setup stops the test with the server's own text.
  User registerUser(const std::string& login, std::int64_t device = 2) {
    auto a = wire_.post("/v1/auth/register", {{"login", login}, {"password", "0123456789"}, {"device_id", device}});
    if (a.status != 200) throw Failure("register " + login + ": " + a.raw);
    return User{a.body["uid"], login, a.body["token"]};
  }
  // Signing in again under another device id yields a new token for the same uid. The tests use
  // this to give one account several devices.
  User signIn(const User& user, std::int64_t device) {
    auto a = wire_.post("/v1/auth/login", {{"login", user.login}, {"password", "0123456789"}, {"device_id", device}});
    if (a.status != 200) throw Failure("login " + user.login + ": " + a.raw);
    return User{a.body["uid"], user.login, a.body["token"]};
  }
  // A signed-in device with a published bundle.
  User device(const User& user, std::int64_t device) {
    // Signs the device in and publishes its bundle. Sends addressed to "<uid>/<device>" in these
    // tests only target devices set up this way.
    User d = signIn(user, device);
    auto a = wire_.put("/v1/keys", bundleBody(device, user.login, {}), d.token);
    if (a.status != 200) throw Failure("keys: " + a.raw);
    return d;
  }
  // Returns the conversation id. The same pair of users gets the same id whichever side opens it,
  // as ConversationsAreStablePerPair shows.
  std::string openDirect(const User& from, const User& to) {
    auto a = wire_.post("/v1/conversations", {{"peer", to.uid}}, from.token);
    if (a.status != 200) throw Failure("open: " + a.raw);
    return a.body["id"];
  }
  // Wraps the payload as a "msg". ttl_sec is left out when ttl is null, so the server's default
  // applies; -1, 1 or a deliberately bad value is sent as given.
  Answer send(const User& from, const std::string& conv, const json& payload, json ttl = nullptr) {
    json body = {{"kind", "msg"}, {"payload", payload}};
    if (!ttl.is_null()) body["ttl_sec"] = ttl;
    return wire_.post("/v1/conversations/" + conv + "/messages", body, from.token);
  }
  // after defaults to 0, so a plain call fetches every envelope waiting for this token's device.
  json syncOf(const User& u, std::int64_t after = 0) {
    auto a = wire_.get("/v1/sync?after_id=" + std::to_string(after), u.token);
    if (a.status != 200) throw Failure("sync: " + a.raw);
    return a.body;
  }

  DevServerProcess srv_;
  Wire wire_;
};

// stop() returns a wait status decoded with the standard wait macros. A process killed by the
// signal instead of exiting would fail WIFEXITED, and a nonzero exit code fails the second check.
TEST(DevServerProcess, StartsServesAndStopsOnSigterm) {
  DevServerProcess srv;
  EXPECT_TRUE(srv.url().starts_with("http://127.0.0.1:"));
  EXPECT_GT(srv.port(), 0);
  Wire wire(srv.url());
  EXPECT_EQ(wire.get("/v1/health").status, 200);
  int status = srv.stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The constructor throws when the program exits on its arguments. The second case gives a
// certificate with no key to go with it.
TEST(DevServerProcess, FailsWhenTheProgramRejectsItsArguments) {
  EXPECT_THROW(DevServerProcess({"--no-such-switch", "x"}), Failure);
  EXPECT_THROW(DevServerProcess({"--tls-cert", "only-half.pem"}), Failure);
}

TEST(DevServerProcess, ATakenPortIsAnErrorNotAShare) {
  DevServerProcess first;
  // `timeout` ends a second server that started anyway, so the fault shows
  // as a failure instead of a hung test.
  const std::string command = "timeout 10 '" + std::string(ZIVRA_DEVSERVER) + "' --listen 127.0.0.1:" +
                              std::to_string(first.port()) + " 2>&1";
  // The shell's 2>&1 folds the second server's error output into the pipe. The pclose deleter
  // closes the pipe if an ASSERT returns early.
  std::unique_ptr<FILE, int (*)(FILE*)> second(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(second);
  std::string output;
  // fread returns 0 at end of output, which ends the loop once the second process (or timeout) has
  // exited.
  char chunk[256];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, second.get())) output.append(chunk, n);
  // release() hands the FILE back before this manual pclose, so the deleter does not close it a
  // second time and the wait status can be read here.
  const int status = ::pclose(second.release());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  // The exact text, newline included, is checked, along with exit code 1, not just that the start
  // failed.
  EXPECT_EQ(output, "zivra-devserver: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                        ": address in use\n");
  // The first server must still answer after the second one's failed bind.
  EXPECT_EQ(Wire(first.url()).get("/v1/health").status, 200);
}

// Boundaries traced through the table: logins of 2 and 33 characters fail while 32 and 3 ("a_1")
// pass; uppercase, a hyphen and a non-string login all fail with the same text; a 9-character or
// missing password fails, while 10 characters passes.
TEST_F(DevServerTest, RegistrationRules) {
  const std::string kLoginText = "login must be 3-32 characters: lowercase latin letters, digits and _";
  const std::string kPasswordText = "password must be at least 10 characters";
  struct Case {
    json login;
    json password;
    int status;
    std::string error;
  } cases[] = {
      {"ab", "0123456789", 400, kLoginText},
      {std::string(33, 'a'), "0123456789", 400, kLoginText},
      {"Alice", "0123456789", 400, kLoginText},
      {"al-ce", "0123456789", 400, kLoginText},
      {42, "0123456789", 400, kLoginText},
      {"alice", "012345678", 400, kPasswordText},
      {"alice", nullptr, 400, kPasswordText},
      {std::string(32, 'z'), "0123456789", 200, ""},
      {"a_1", "0123456789", 200, ""},
      {"a_1", "another-password", 409, "login already taken"},
  };
  // Rows run in order. The final 409 row depends on the row before it having already registered
  // "a_1".
  for (const auto& c : cases) {
    auto a = wire_.post("/v1/auth/register", {{"login", c.login}, {"password", c.password}, {"device_id", 2}});
    EXPECT_EQ(a.status, c.status) << c.login << " " << a.raw;
    EXPECT_EQ(a.error(), c.error) << c.login;
  }

  // The member order of the reply is checked by reparsing the raw text with ordered_json, since
  // the parsed body holds its keys sorted.
  auto a = wire_.post("/v1/auth/register", {{"login", "bob"}, {"password", "0123456789"}, {"device_id", 2}});
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> members;
  auto ordered = nlohmann::ordered_json::parse(a.raw);
  for (const auto& [k, v] : ordered.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"uid", "login", "token", "device_id", "is_admin"}));
  EXPECT_FALSE(a.body["uid"].get<std::string>().empty());
  EXPECT_EQ(a.body["login"], "bob");
  EXPECT_GE(a.body["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(a.body["device_id"], 2);
  EXPECT_EQ(a.body["is_admin"], false);
}

// A wrong password and an unknown login get the same status and text, so the reply does not reveal
// which one was wrong.
TEST_F(DevServerTest, SignInLogoutAndTokens) {
  User alice = registerUser("alice");
  for (const auto& [login, password] : {std::pair{"alice", "wrong-password"}, std::pair{"nobody", "0123456789"}}) {
    auto a = wire_.post("/v1/auth/login", {{"login", login}, {"password", password}, {"device_id", 2}});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.error(), "invalid login or password");
  }

  // A sign-in on device 3 shares Alice's uid but gets a token of its own.
  User phone = signIn(alice, 3);
  EXPECT_EQ(phone.uid, alice.uid);
  EXPECT_NE(phone.token, alice.token);
  auto me = wire_.get("/v1/me", phone.token);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, (json{{"uid", alice.uid}, {"login", "alice"}}));

  // Logout ends only the token it is called with. The phone's token keeps working, and a second
  // logout with the ended token is itself refused with 401.
  EXPECT_EQ(wire_.post("/v1/auth/logout", nullptr, alice.token).status, 200);
  auto gone = wire_.get("/v1/me", alice.token);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.error(), "unauthorized");
  EXPECT_EQ(wire_.get("/v1/me", phone.token).status, 200) << "other devices stay signed in";
  EXPECT_EQ(wire_.post("/v1/auth/logout", nullptr, alice.token).status, 401);
}

// Both no header and an unknown token are tried. The conversation "x" and attachment "abc" do not
// exist, so an expected 401 rather than 404 shows the token is checked before anything the path
// names.
TEST_F(DevServerTest, EveryAuthenticatedEndpointRefusesMissingOrUnknownTokens) {
  User alice = registerUser("alice");
  const std::string conv = "x";
  for (const std::string& token : {std::string(), std::string("not-a-token")}) {
    std::vector<Answer> answers = {
        wire_.post("/v1/auth/logout", nullptr, token),
        wire_.get("/v1/me", token),
        wire_.get("/v1/lookup?login=alice", token),
        wire_.put("/v1/keys", bundleBody(2, "a", {}), token),
        wire_.get("/v1/keys/" + alice.uid, token),
        wire_.post("/v1/conversations", {{"peer", alice.uid}}, token),
        wire_.get("/v1/conversations", token),
        wire_.post("/v1/conversations/" + conv + "/messages", {{"kind", "msg"}}, token),
        wire_.get("/v1/conversations/" + conv + "/messages?limit=10", token),
        wire_.get("/v1/sync?after_id=0", token),
        wire_.post("/v1/attachments", {{"conv_id", conv}, {"size", 1}}, token),
        wire_.get("/v1/attachments/abc", token),
    };
    // The index in the message identifies which endpoint of the list above answered wrongly.
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, 401) << i << " " << answers[i].raw;
      EXPECT_EQ(answers[i].body, (json{{"error", "unauthorized"}})) << i;
    }
  }
}

// A client keeps one connection and polls on it: every request is answered
// on that connection, never sent to open another (the library's default
// ends a connection after five). How promptly they come is the benchmarks'
// to show.
TEST_F(DevServerTest, AKeptConnectionServesEveryRequest) {
  const User u = registerUser("kept");
  // A separate client is used because the check is on connection reuse. The socket-options
  // callback runs once for each new socket, so it counts connections opened.
  httplib::Client http(srv_.url());
  http.set_keep_alive(true);
  int connections = 0;
  http.set_socket_options([&](socket_t) { ++connections; });
  const httplib::Headers auth = {{"Authorization", "Bearer " + u.token}};
  // 21 requests are well past the five after which the comment above says the library's default
  // ends a connection. A count of exactly 1 means the server answered all of them on the first
  // socket.
  for (int i = 0; i < 21; ++i) {
    const auto res = http.Get("/v1/me", auth);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(connections, 1);
}

// Alice finds Bob's uid by login. A missing login, an absent query and a lookup of an unknown uid
// through /v1/me all give the same 404 text.
TEST_F(DevServerTest, LookupAndMe) {
  User alice = registerUser("alice");
  User bob = registerUser("bob");
  auto found = wire_.get("/v1/lookup?login=bob", alice.token);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, (json{{"uid", bob.uid}}));
  for (const auto& path : {"/v1/lookup?login=carol", "/v1/lookup", "/v1/me?uid=nobody"}) {
    auto a = wire_.get(path, alice.token);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.error(), "user not found") << path;
  }
  // /v1/me with a uid query returns another user's public profile to the caller.
  auto other = wire_.get("/v1/me?uid=" + bob.uid, alice.token);
  EXPECT_EQ(other.body, (json{{"uid", bob.uid}, {"login", "bob"}}));
}

// The phone (device 5) publishes before the desk (device 2), yet the reply lists device 2 first.
// The desk's second publish replaces the first one, keys 1 and 2 included.
TEST_F(DevServerTest, KeyBundlesInDeviceOrderAndOneTimeKeysHandedOutOnce) {
  User alice = registerUser("alice");
  User bob = registerUser("bob");
  User bobPhone = signIn(bob, 5);
  User bobDesk = signIn(bob, 2);
  ASSERT_EQ(wire_.put("/v1/keys", bundleBody(5, "phone", {}), bobPhone.token).status, 200);
  ASSERT_EQ(wire_.put("/v1/keys", bundleBody(2, "old", {1, 2}), bobDesk.token).status, 200);
  // Publishing again replaces the bundle and every one-time key left.
  ASSERT_EQ(wire_.put("/v1/keys", bundleBody(2, "desk", {30, 10}), bobDesk.token).status, 200);

  auto first = wire_.get("/v1/keys/" + bob.uid, alice.token);
  ASSERT_EQ(first.status, 200) << first.raw;
  const json& devices = first.body["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["device_id"], 2);
  EXPECT_EQ(devices[1]["device_id"], 5);
  EXPECT_EQ(devices[0]["uid"], bob.uid);
  // Only the six key fields come back in bundle; device_id, device_name and the one-time keys sent
  // at publish are not echoed.
  EXPECT_EQ(devices[0]["bundle"], (json{{"registration_id", 4000000000u},
                                         {"identity_key", "ik-desk"},
                                         {"signing_key", "sk-desk"},
                                         {"signed_pre_key", "spk-desk"},
                                         {"signed_pre_key_id", 7},
                                         {"spk_signature", "sig-desk"}}));
  // Each fetch hands out one one-time key and spends it. The key with id 10 comes first, then 30,
  // then none is left. Device 5 published none, so its key is null from the start.
  EXPECT_EQ(devices[0]["one_time_key"], (json{{"id", 10}, {"pub", "otk-desk-10"}}));
  EXPECT_TRUE(devices[1]["one_time_key"].is_null());

  auto second = wire_.get("/v1/keys/" + bob.uid, alice.token);
  EXPECT_EQ(second.body["devices"][0]["one_time_key"], (json{{"id", 30}, {"pub", "otk-desk-30"}}));
  auto third = wire_.get("/v1/keys/" + bob.uid, alice.token);
  EXPECT_TRUE(third.body["devices"][0]["one_time_key"].is_null());

  // A user who never published gets an empty device list, while an unknown uid gets 404.
  User carol = registerUser("carol");
  EXPECT_EQ(wire_.get("/v1/keys/" + carol.uid, alice.token).body, (json{{"devices", json::array()}}));
  EXPECT_EQ(wire_.get("/v1/keys/nobody", alice.token).status, 404);
}

// Each body breaks exactly one rule: the device differs from the token's device 2, identity_key is
// missing, a member has the wrong type, or a one-time key has no "ec:" prefix, has a leading-zero
// id, has a non-string value, or the keys come as an array instead of an object.
TEST_F(DevServerTest, KeyPublishingRejectsBadBundles) {
  User alice = registerUser("alice");
  // Starts from a valid bundle with one one-time key and swaps in a single member, so the one
  // change is the only fault in the body.
  auto withChange = [](const char* member, json value) {
    json b = bundleBody(2, "a", {1});
    b[member] = std::move(value);
    return b;
  };
  json noKey = bundleBody(2, "a", {});
  noKey.erase("identity_key");
  std::vector<json> bad = {
      bundleBody(3, "a", {}),  // another device than the token's
      noKey,
      withChange("signing_key", 5),
      withChange("registration_id", "1"),
      withChange("signed_pre_key_id", 1.5),
      withChange("one_time_keys", json{{"1", "otk"}}),
      withChange("one_time_keys", json{{"ec:01", "otk"}}),
      withChange("one_time_keys", json{{"ec:1", 1}}),
      withChange("one_time_keys", json::array()),
  };
  for (const auto& body : bad) {
    auto a = wire_.put("/v1/keys", body, alice.token);
    EXPECT_EQ(a.status, 400) << body.dump();
    EXPECT_FALSE(a.error().empty()) << body.dump();
  }
}

// The conversation is keyed by the unordered pair: Bob opening toward Alice and Alice reopening
// both return ab, while Carol's pair gets a different id.
TEST_F(DevServerTest, ConversationsAreStablePerPair) {
  User alice = registerUser("alice");
  User bob = registerUser("bob");
  User carol = registerUser("carol");
  std::string ab = openDirect(alice, bob);
  EXPECT_EQ(openDirect(bob, alice), ab);
  EXPECT_EQ(openDirect(alice, bob), ab);
  std::string ac = openDirect(alice, carol);
  EXPECT_NE(ac, ab);

  // A conversation with oneself is refused with 400, and an unknown peer with 404.
  auto self = wire_.post("/v1/conversations", {{"peer", alice.uid}}, alice.token);
  EXPECT_EQ(self.status, 400);
  EXPECT_FALSE(self.error().empty());
  auto unknown = wire_.post("/v1/conversations", {{"peer", "nobody"}}, alice.token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "user not found");

  // Publishes Bob's device 2 so the address bob.uid + "/2" in the send below is accepted.
  User bobDesk = device(bob, 2);
  ASSERT_EQ(send(alice, ab, {{bob.uid + "/2", "e1"}}).status, 200);
  auto list = wire_.get("/v1/conversations", alice.token);
  ASSERT_EQ(list.status, 200);
  // last_seq counts the posts in each conversation: 1 for ab after one send, 0 for the untouched
  // ac.
  EXPECT_EQ(list.body["conversations"],
            (json::array({{{"id", ab}, {"kind", "direct"}, {"last_seq", 1},
                           {"peers", json::array({{{"uid", bob.uid}, {"login", "bob"}, {"display_name", "bob"}}})}},
                          {{"id", ac}, {"kind", "direct"}, {"last_seq", 0},
                           {"peers", json::array({{{"uid", carol.uid}, {"login", "carol"}, {"display_name", "carol"}}})}}})));
  EXPECT_EQ(wire_.get("/v1/conversations", carol.token).body["conversations"].size(), 1u);
}

// Each payload maps "<uid>/<device>" to that device's own content, and each device's sync returns
// only the entries naming it. Sequence numbers count posts, not envelopes: the first post carries
// two envelopes yet gets seq 1, the next gets 2, and Bob's reply gets 3.
TEST_F(DevServerTest, EachEnvelopeReachesOnlyTheDeviceItNames) {
  User alice = device(registerUser("alice"), 2);
  User bob = registerUser("bob");
  User bobDesk = device(bob, 2);
  User bobPhone = device(bob, 3);
  std::string conv = openDirect(alice, bob);

  auto first = send(alice, conv, {{bob.uid + "/2", "for-desk-1"}, {bob.uid + "/3", "for-phone-1"}});
  auto second = send(alice, conv, {{bob.uid + "/2", "for-desk-2"}});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body, (json{{"seq", 1}}));
  EXPECT_EQ(second.body, (json{{"seq", 2}}));

  auto deskAnswer = wire_.get("/v1/sync?after_id=0", bobDesk.token);
  json desk = deskAnswer.body;
  ASSERT_EQ(desk["messages"].size(), 2u);
  const json& m = desk["messages"][0];
  std::vector<std::string> members;
  auto ordered = nlohmann::ordered_json::parse(deskAnswer.raw);
  for (const auto& [k, v] : ordered["messages"][0].items()) members.push_back(k);
  // Member order of a sync entry, read through ordered_json as in the registration test.
  EXPECT_EQ(members, (std::vector<std::string>{"id", "conv", "seq", "sender", "sender_device", "kind", "content",
                                               "created_at", "expires_at"}));
  EXPECT_EQ(m["conv"], conv);
  EXPECT_EQ(m["seq"], 1);
  EXPECT_EQ(m["sender"], alice.uid);
  EXPECT_EQ(m["sender_device"], 2);
  EXPECT_EQ(m["kind"], "msg");
  EXPECT_EQ(m["content"], "for-desk-1");
  EXPECT_GT(m["created_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(desk["messages"][1]["content"], "for-desk-2");

  json phone = syncOf(bobPhone);
  ASSERT_EQ(phone["messages"].size(), 1u);
  EXPECT_EQ(phone["messages"][0]["content"], "for-phone-1");
  // Alice sent both posts but no envelope names her, so her own sync stays empty.
  EXPECT_TRUE(syncOf(alice)["messages"].empty()) << "the sender's own devices are not addressed";

  // Bob answers from his phone: Alice learns which device sent it.
  ASSERT_EQ(send(bobPhone, conv, {{alice.uid + "/2", "reply"}}).body, (json{{"seq", 3}}));
  json got = syncOf(alice)["messages"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["sender"], bob.uid);
  EXPECT_EQ(got[0]["sender_device"], 3);
  EXPECT_EQ(got[0]["seq"], 3);
}

// Every bad payload is refused as a whole: a non-member, an unknown device, one bad key next to a
// good one, no device part, a leading-zero or negative device, a non-string content, or an empty
// map.
TEST_F(DevServerTest, SendRefusesRecipientsOutsideTheConversation) {
  User alice = device(registerUser("alice"), 2);
  User bob = device(registerUser("bob"), 2);
  User carol = device(registerUser("carol"), 2);
  std::string conv = openDirect(alice, bob);

  std::vector<std::pair<json, int>> cases = {
      {{{carol.uid + "/2", "x"}}, 400},                      // not a member
      {{{bob.uid + "/9", "x"}}, 400},                        // no such device
      {{{bob.uid + "/2", "x"}, {carol.uid + "/2", "y"}}, 400},  // one bad key spoils the lot
      {{{bob.uid, "x"}}, 400},                               // no device part
      {{{bob.uid + "/02", "x"}}, 400},
      {{{bob.uid + "/-1", "x"}}, 400},
      {{{bob.uid + "/2", 5}}, 400},
      {json::object(), 400},
  };
  for (const auto& [payload, status] : cases) {
    auto a = send(alice, conv, payload);
    EXPECT_EQ(a.status, status) << payload.dump() << " " << a.raw;
    EXPECT_FALSE(a.error().empty());
  }
  // After all the refusals, the first good send gets seq 1. This shows the refused posts left no
  // envelope and consumed no sequence number.
  EXPECT_TRUE(syncOf(bob)["messages"].empty()) << "refused messages leave nothing behind";
  EXPECT_EQ(send(alice, conv, {{bob.uid + "/2", "x"}}).body, (json{{"seq", 1}})) << "and use no sequence number";

  // Carol is signed in but not a member, so sending to the conversation and reading its history
  // both get 404.
  auto outsider = send(carol, conv, {{bob.uid + "/2", "x"}});
  EXPECT_EQ(outsider.status, 404);
  EXPECT_EQ(wire_.get("/v1/conversations/" + conv + "/messages?limit=5", carol.token).status, 404);
}

// A page holds the newest messages that fit the limit, returned oldest first. limit=2 gives {4,
// 5}, before=4 keeps seqs below 4 so limit=2 gives {2, 3}, before=1 leaves none, and before=0
// means no bound.
TEST_F(DevServerTest, HistoryPagesNewestFirstInAscendingOrder) {
  User alice = device(registerUser("alice"), 2);
  User bob = device(registerUser("bob"), 2);
  std::string conv = openDirect(alice, bob);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(send(alice, conv, {{bob.uid + "/2", "m" + std::to_string(i)}}).status, 200);

  auto seqs = [&](const std::string& query) {
    auto a = wire_.get("/v1/conversations/" + conv + "/messages?" + query, bob.token);
    std::vector<int> out;
    for (const auto& m : a.body["messages"]) out.push_back(m["seq"]);
    return out;
  };
  EXPECT_EQ(seqs("limit=100"), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(seqs("limit=2"), (std::vector<int>{4, 5}));
  EXPECT_EQ(seqs("limit=2&before=4"), (std::vector<int>{2, 3}));
  EXPECT_EQ(seqs("limit=10&before=1"), (std::vector<int>{}));
  EXPECT_EQ(seqs("limit=10"), seqs("limit=10&before=0"));
  // Alice's read is empty because none of the envelopes names her device.
  EXPECT_TRUE(wire_.get("/v1/conversations/" + conv + "/messages?limit=10", alice.token).body["messages"].empty());

  // A zero limit, a non-number and a negative before are all rejected with 400.
  for (const auto& q : {"limit=0", "limit=x", "limit=10&before=-3"}) {
    EXPECT_EQ(wire_.get("/v1/conversations/" + conv + "/messages?" + q, bob.token).status, 400) << q;
  }
}

// Envelope ids are one sequence across conversations: a1, c1 and a2 get increasing ids, and
// next_cursor is the last id returned. Resuming after a1's id yields c1 from the other
// conversation first.
TEST_F(DevServerTest, SyncCursorWalksEnvelopeIds) {
  User alice = device(registerUser("alice"), 2);
  User bob = device(registerUser("bob"), 2);
  User carol = device(registerUser("carol"), 2);
  std::string ab = openDirect(alice, bob);
  std::string cb = openDirect(carol, bob);
  ASSERT_EQ(send(alice, ab, {{bob.uid + "/2", "a1"}}).status, 200);
  ASSERT_EQ(send(carol, cb, {{bob.uid + "/2", "c1"}}).status, 200);
  ASSERT_EQ(send(alice, ab, {{bob.uid + "/2", "a2"}}).status, 200);

  json all = syncOf(bob);
  ASSERT_EQ(all["messages"].size(), 3u);
  std::int64_t firstId = all["messages"][0]["id"];
  std::int64_t lastId = all["messages"][2]["id"];
  EXPECT_LT(firstId, all["messages"][1]["id"].get<std::int64_t>());
  EXPECT_LT(all["messages"][1]["id"].get<std::int64_t>(), lastId);
  EXPECT_EQ(all["next_cursor"], lastId);

  json rest = syncOf(bob, firstId);
  ASSERT_EQ(rest["messages"].size(), 2u);
  EXPECT_EQ(rest["messages"][0]["content"], "c1");
  EXPECT_EQ(rest["messages"][0]["conv"], cb);

  // A cursor past the end returns nothing and echoes the cursor back unchanged. Alice, with
  // nothing addressed to her, gets 0.
  json none = syncOf(bob, lastId + 100);
  EXPECT_TRUE(none["messages"].empty());
  EXPECT_EQ(none["next_cursor"], lastId + 100) << "an empty page keeps the cursor";
  EXPECT_EQ(wire_.get("/v1/sync?after_id=-1", bob.token).status, 400);
  EXPECT_EQ(wire_.get("/v1/sync?after_id=abc", bob.token).status, 400);
  EXPECT_EQ(syncOf(alice)["next_cursor"], 0);
}

// With no ttl the lifetime is 24·60·60·1000 = 86,400,000 ms. -1 stores expires_at 0 and the
// envelope stays, while 1 gives 1000 ms. A string, a fraction and 2^40 seconds are all refused.
TEST_F(DevServerTest, TimeToLiveSetsExpiryAndExpiredEnvelopesVanish) {
  User alice = device(registerUser("alice"), 2);
  User bob = device(registerUser("bob"), 2);
  std::string conv = openDirect(alice, bob);
  const std::string to = bob.uid + "/2";
  ASSERT_EQ(send(alice, conv, {{to, "default"}}).status, 200);
  ASSERT_EQ(send(alice, conv, {{to, "forever"}}, -1).status, 200);
  ASSERT_EQ(send(alice, conv, {{to, "brief"}}, 1).status, 200);
  for (const json& bad : {json("60"), json(1.5), json(1LL << 40)}) {
    EXPECT_EQ(send(alice, conv, {{to, "x"}}, bad).status, 400) << bad.dump();
  }

  json got = syncOf(bob)["messages"];
  ASSERT_EQ(got.size(), 3u);
  auto lifetime = [](const json& m) { return m["expires_at"].get<std::int64_t>() - m["created_at"].get<std::int64_t>(); };
  EXPECT_EQ(lifetime(got[0]), 24 * 60 * 60 * 1000);
  EXPECT_EQ(got[1]["expires_at"], 0);
  EXPECT_EQ(lifetime(got[2]), 1000);

  // 1100 ms gives a 100 ms margin past the one-second lifetime. After it, only the brief envelope
  // is gone, from both sync and history.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<std::string> left;
  json after = syncOf(bob);
  for (const auto& m : after["messages"]) left.push_back(m["content"]);
  EXPECT_EQ(left, (std::vector<std::string>{"default", "forever"}));
  auto history = wire_.get("/v1/conversations/" + conv + "/messages?limit=10", bob.token);
  EXPECT_EQ(history.body["messages"].size(), 2u);
}

// The 12-character constructor keeps the embedded NUL, so 70,012 bytes of binary data must come
// back byte for byte.
TEST_F(DevServerTest, AttachmentsUploadOnceAndOnlyMembersDownload) {
  User alice = device(registerUser("alice"), 2);
  User bob = device(registerUser("bob"), 2);
  User carol = registerUser("carol");
  std::string conv = openDirect(alice, bob);
  const std::string data = std::string("sealed\0bytes", 12) + std::string(70000, 'x');

  auto made = wire_.post("/v1/attachments", {{"conv_id", conv}, {"size", data.size()}, {"encrypted", true}}, alice.token);
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string id = made.body["id"];
  const std::string token = made.body["upload_token"];
  EXPECT_FALSE(id.empty());
  EXPECT_FALSE(token.empty());

  // The id exists, but a download before any upload is 404.
  EXPECT_EQ(wire_.get("/v1/attachments/" + id, bob.token).status, 404) << "nothing uploaded yet";
  EXPECT_EQ(wire_.upload(id, data, "").status, 403);
  EXPECT_EQ(wire_.upload(id, data, "wrong-token").status, 403);
  // A size one byte short is refused. Because the right token still works afterwards, that failed
  // attempt did not spend it; only the successful upload does, and a repeat then gets 403.
  EXPECT_EQ(wire_.upload(id, data.substr(1), token).status, 400) << "size must match";
  EXPECT_EQ(wire_.upload("no-such-id", data, token).status, 404);
  ASSERT_EQ(wire_.upload(id, data, token).status, 200);
  auto again = wire_.upload(id, "replaced", token);
  EXPECT_EQ(again.status, 403) << "the upload token works once";

  // Read through the raw client because the body is binary. Wire::get would parse it and turn it
  // into null.
  auto res = wire_.client().Get("/v1/attachments/" + id, {{"Authorization", "Bearer " + bob.token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, data);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // Carol is signed in but not a member, which gives 403. No token at all gives 401.
  EXPECT_EQ(wire_.get("/v1/attachments/" + id, carol.token).status, 403);
  EXPECT_EQ(wire_.get("/v1/attachments/" + id).status, 401);

  // One byte over 50 MiB (52,428,801 bytes) gets 413 with its own text. A non-member asking for an
  // attachment in the conversation gets 404, and a negative size gets 400.
  auto big = wire_.post("/v1/attachments", {{"conv_id", conv}, {"size", 50 * 1024 * 1024 + 1}}, alice.token);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.error(), "file too large");
  EXPECT_EQ(wire_.post("/v1/attachments", {{"conv_id", conv}, {"size", 10}}, carol.token).status, 404);
  EXPECT_EQ(wire_.post("/v1/attachments", {{"conv_id", conv}, {"size", -1}}, alice.token).status, 400);
}

// Every malformed request must get both a status and a JSON error text: bodies that are not JSON
// or not objects, wrongly typed members, a missing kind, a non-UTF-8 content byte, or an unknown
// path.
TEST_F(DevServerTest, BadInputIsAnsweredWithAnErrorNeverACrash) {
  User alice = device(registerUser("alice"), 2);
  User bob = device(registerUser("bob"), 2);
  std::string conv = openDirect(alice, bob);
  const std::string messages = "/v1/conversations/" + conv + "/messages";
  struct Case {
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"/v1/auth/register", "{not json", 400},
      {"/v1/auth/register", "[1,2]", 400},
      {"/v1/auth/login", "\"text\"", 400},
      {"/v1/auth/login", R"({"login":["alice"],"password":"0123456789"})", 400},
      {"/v1/auth/login", R"({"login":"alice","password":"0123456789","device_id":"2"})", 400},
      {"/v1/conversations", R"({"peer":42})", 400},
      {"/v1/conversations", "", 400},
      {messages, R"({"kind":"msg","payload":"x"})", 400},
      {messages, R"({"kind":7,"payload":{}})", 400},
      {messages, R"({"payload":{}})", 400},
      {"/v1/attachments", R"({"conv_id":5,"size":1})", 400},
      {"/v1/attachments", R"({"conv_id":"x","size":"1"})", 400},
      {messages, "{\"kind\":\"msg\",\"payload\":{\"" + bob.uid + "/2\":\"\xff\"}}", 400},  // not UTF-8
      {"/v1/nowhere", "{}", 404},
  };
  for (const auto& c : cases) {
    auto a = wire_.postRaw(c.path, c.body, alice.token);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " " << a.raw;
    EXPECT_FALSE(a.error().empty()) << c.path << " " << c.body << " " << a.raw;
  }
  // 60 MiB of spaces are refused with 413. The health check afterwards shows the process survived
  // the whole table.
  auto tooBig = wire_.postRaw(messages, std::string(60 * 1024 * 1024, ' '), alice.token);
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(wire_.get("/v1/health").status, 200) << "still serving";
}

// Constructor-only subclass: the switches go to the base fixture, so each test here runs its own
// throttled server.
class RateLimitedDevServerTest : public DevServerTest {
 protected:
  RateLimitedDevServerTest() : DevServerTest({"--rate-limit", "5"}) {}
};

// Thirty requests in a burst against a limit of 5. How many are throttled depends on timing, so
// the test only demands at least one 429, each carrying the exact body.
TEST_F(RateLimitedDevServerTest, RequestBurstsAreThrottled) {
  int limited = 0;
  for (int i = 0; i < 30; ++i) {
    auto a = wire_.get("/v1/health");
    if (a.status == 429) {
      ++limited;
      EXPECT_EQ(a.body, (json{{"error", "too many requests"}}));
    }
  }
  EXPECT_GT(limited, 0);
}

class SignInLimitedDevServerTest : public DevServerTest {
 protected:
  SignInLimitedDevServerTest() : DevServerTest({"--login-attempts", "3"}) {}
};

// After three wrong passwords, even the right password is refused for Alice with 429. The lock is
// per login, so Bob still signs in.
TEST_F(SignInLimitedDevServerTest, FailedSignInsLockTheLoginForAWhile) {
  User alice = registerUser("alice");
  User bob = registerUser("bob");
  auto login = [&](const std::string& who, const std::string& password) {
    return wire_.post("/v1/auth/login", {{"login", who}, {"password", password}, {"device_id", 2}});
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("alice", "wrong-password").status, 401);
  auto locked = login("alice", "0123456789");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.error(), "too many requests");
  EXPECT_EQ(login("bob", "0123456789").status, 200) << "other logins are not affected";
}

class InviteDevServerTest : public DevServerTest {
 protected:
  // Two invite codes are configured; each test of this fixture starts with both unused.
  InviteDevServerTest() : DevServerTest({"--invite-required", "--invite", "alpha-1", "--invite", "beta-2"}) {}
  // A null invite leaves invite_code out of the body entirely, while an empty string is sent as
  // given. The test checks both cases.
  Answer registerWith(const std::string& login, json invite) {
    json body = {{"login", login}, {"password", "0123456789"}, {"device_id", 2}};
    if (!invite.is_null()) body["invite_code"] = invite;
    return wire_.post("/v1/auth/register", body);
  }
};

// Order matters here. alpha-1 is spent by Alice, so Bob reusing it fails. Alice then trying beta-2
// fails with 409 on her taken login, and Bob's success with beta-2 proves that refusal did not
// spend it.
TEST_F(InviteDevServerTest, RegistrationNeedsAnUnusedInvite) {
  for (const json& none : {json(nullptr), json("")}) {
    auto a = registerWith("alice", none);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.error(), "invite code required");
  }
  auto wrong = registerWith("alice", "gamma-3");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.error(), "invalid or already used invite code");

  EXPECT_EQ(registerWith("alice", "alpha-1").status, 200);
  auto reused = registerWith("bob", "alpha-1");
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.error(), "invalid or already used invite code");
  auto taken = registerWith("alice", "beta-2");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(registerWith("bob", "beta-2").status, 200) << "a refused attempt does not spend the invite";
}

// Without --invite-required, an invite code in the body has no effect. This registration also
// carries no device_id.
TEST_F(DevServerTest, InvitesAreIgnoredWhenNotRequired) {
  auto a = wire_.post("/v1/auth/register", {{"login", "alice"}, {"password", "0123456789"}, {"invite_code", "anything"}});
  EXPECT_EQ(a.status, 200) << a.raw;
}

// The first server lives in an inner block, so it is stopped before the second one opens the same
// database file.
TEST(DevServerDatabase, AFileDatabaseKeepsAccountsAndMessagesAcrossRestarts) {
  TempDir dir{"zivra-devserver"};
  const std::string db = (dir.path() / "server.db").string();
  std::string bobToken;
  {
    DevServerProcess srv(withFastHashing({"--db", db}));
    Wire wire(srv.url());
    auto alice = wire.post("/v1/auth/register", {{"login", "alice"}, {"password", "0123456789"}, {"device_id", 2}});
    auto bob = wire.post("/v1/auth/register", {{"login", "bob"}, {"password", "0123456789"}, {"device_id", 2}});
    bobToken = bob.body["token"];
    ASSERT_EQ(wire.put("/v1/keys", bundleBody(2, "bob", {1}), bobToken).status, 200);
    auto conv = wire.post("/v1/conversations", {{"peer", bob.body["uid"]}}, alice.body["token"]);
    auto sent = wire.post("/v1/conversations/" + conv.body["id"].get<std::string>() + "/messages",
                          {{"kind", "msg"}, {"payload", {{bob.body["uid"].get<std::string>() + "/2", "kept"}}}},
                          alice.body["token"]);
    ASSERT_EQ(sent.status, 200) << sent.raw;
  }
  // Started without the cheap-hashing switches, over the records the first run wrote.
  DevServerProcess srv({"--db", db});
  Wire wire(srv.url());
  EXPECT_EQ(wire.post("/v1/auth/login", {{"login", "alice"}, {"password", "0123456789"}}).status, 200);
  // Bob's token from the first run still authorizes this sync, and the stored envelope is still
  // waiting for his device.
  auto synced = wire.get("/v1/sync?after_id=0", bobToken);
  ASSERT_EQ(synced.status, 200);
  ASSERT_EQ(synced.body["messages"].size(), 1u);
  EXPECT_EQ(synced.body["messages"][0]["content"], "kept");
}

// Writes a fresh self-signed certificate for 127.0.0.1 with its key.
void writeSelfSigned(const std::string& certPath, const std::string& keyPath) {
  // unique_ptr with each object's OpenSSL free function releases everything when an ASSERT returns
  // early.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  ASSERT_TRUE(key && cert);
  // The zero-based value 2 selects an X.509 v3 certificate, which the extensions below require. It
  // is valid from a minute ago to an hour ahead.
  ASSERT_EQ(X509_set_version(cert.get(), 2), 1);
  ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1), 1);
  ASSERT_TRUE(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60));
  ASSERT_TRUE(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600));
  ASSERT_EQ(X509_set_pubkey(cert.get(), key.get()), 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0), 1);
  // Issuer and subject are the same name, and the key signs its own certificate, so it is
  // self-signed.
  ASSERT_EQ(X509_set_issuer_name(cert.get(), name), 1);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
        X509V3_EXT_conf_nid(nullptr, nullptr, nid, value), X509_EXTENSION_free);
    ASSERT_TRUE(ext);
    ASSERT_EQ(X509_add_ext(cert.get(), ext.get(), -1), 1);
  }
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  std::unique_ptr<BIO, decltype(&BIO_free)> certOut(BIO_new_file(certPath.c_str(), "w"), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyOut(BIO_new_file(keyPath.c_str(), "w"), BIO_free);
  ASSERT_TRUE(certOut && keyOut);
  ASSERT_EQ(PEM_write_bio_X509(certOut.get(), cert.get()), 1);
  // The private key is written without a cipher, so the server can load it with no passphrase.
  ASSERT_EQ(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

TEST(DevServerTls, ServesHttpsWithTheGivenCertificate) {
  TempDir dir{"zivra-devserver"};
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  // ASSERT failures inside the helper only return from the helper. ASSERT_NO_FATAL_FAILURE stops
  // this test as well.
  ASSERT_NO_FATAL_FAILURE(writeSelfSigned(cert, key));

  DevServerProcess srv(withFastHashing({"--tls-cert", cert, "--tls-key", key}));
  ASSERT_TRUE(srv.url().starts_with("https://127.0.0.1:")) << srv.url();
  httplib::Client https(srv.url());
  // Trusts only the freshly generated certificate, so the request succeeds only if the server
  // presents exactly that one.
  https.set_ca_cert_path(cert.c_str());
  https.enable_server_certificate_verification(true);
  auto res = https.Post("/v1/auth/register", R"({"login":"alice","password":"0123456789","device_id":2})",
                        "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << res->body;

  // Plain HTTP to the TLS port must either fail outright or get something other than 200.
  httplib::Client plain("http://127.0.0.1:" + std::to_string(srv.port()));
  auto refused = plain.Get("/v1/health");
  EXPECT_TRUE(!refused || refused->status != 200) << "plain HTTP is not served on the TLS port";
}

// The certificate and key paths name a file that does not exist, so the start fails and the
// constructor throws.
TEST(DevServerTls, RefusesToStartWithoutAUsableCertificate) {
  TempDir dir{"zivra-devserver"};
  const std::string missing = (dir.path() / "missing.pem").string();
  EXPECT_THROW(DevServerProcess({"--tls-cert", missing, "--tls-key", missing}), Failure);
}

// Four threads each post ten times on their own Wire. Each thread writes only its own seqs[t], and
// the results are read only after every join.
TEST_F(DevServerTest, ConcurrentSendsGetDistinctSequenceNumbers) {
  User alice = device(registerUser("alice"), 2);
  User bob = device(registerUser("bob"), 2);
  std::string conv = openDirect(alice, bob);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::vector<int>> seqs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Wire wire(srv_.url());
      for (int i = 0; i < kEach; ++i) {
        auto a = wire.post("/v1/conversations/" + conv + "/messages",
                           {{"kind", "msg"}, {"payload", {{bob.uid + "/2", "m"}}}}, alice.token);
        // A failed post is stored as its negative status, so it cannot pass for a valid sequence
        // number.
        seqs[t].push_back(a.status == 200 ? a.body["seq"].get<int>() : -a.status);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (const auto& list : seqs) all.insert(list.begin(), list.end());
  // Forty distinct values, the smallest 1 and the largest 40, can only be exactly 1..40. So there
  // are no gaps, no repeats and no failures, since any failure would put a negative value at the
  // start.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(syncOf(bob)["messages"].size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace zivra
