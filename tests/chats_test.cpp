// The chat operations through the dispatcher, between two signed-in bridges
// on the dev server: opening a chat by login, sending texts and files, the
// peer's engine receiving them, history, saving, deleting, clearing and the
// time-to-live; a hostile peer bundle; concurrent calls beside the engines.
// Also the pure helpers: media types and message times.
#include "bridge/chats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "bridge/bridge.h"
#include "bridge/views.h"
#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "devserver_process.h"
#include "env.h"
#include "eventually.h"
#include "fault_proxy.h"
#include "protocol/x3dh.h"
#include "rpc_json.h"
#include "shared_devserver.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::dataOf;
using testing::errorOf;
using testing::eventually;
using testing::FaultAction;
using testing::FaultProxy;
using testing::fileText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kPassword = "correct horse";

// One signed-in user of the page: a bridge with its own vault folder.
struct User {
  TempDir dir{"zivra-chats"};
  std::string login;
  std::unique_ptr<Bridge> bridge;

  std::string call(const std::string& method, const std::vector<std::string>& args = {}) {
    return bridge->call(method, args);
  }
  std::optional<Chat> chat(const std::string& conv) const {
    std::optional<Chat> out;
    bridge->store()->View([&](const Vault& v) {
      if (auto it = v.Chats.find(conv); it != v.Chats.end()) out = it->second;
    });
    return out;
  }
  std::size_t messageCount(const std::string& conv) const {
    auto c = chat(conv);
    return c ? c->Messages.size() : 0;
  }
};

class ChatsTest : public testing::SharedDevServerTest {
 protected:
  void SetUp() override {
    alice = signUp("alice");
    bob = signUp("bob");
    conv = dataOf(alice->call("startChat", {bob->login}))["conv"];
  }

  // Registers through quick sign-in, as the page does, with the server at
  // `serverURL` (the dev server itself unless a proxy stands between).
  static std::unique_ptr<User> signUp(const std::string& name, const std::string& serverURL = {}) {
    static int counter = 0;
    auto user = std::make_unique<User>();
    user->login = name + std::to_string(++counter);
    user->bridge = std::make_unique<Bridge>(user->dir.file("state.bin"),
                                            serverURL.empty() ? server->url() : serverURL);
    dataOf(user->call("quickLogin", {user->login, kPassword, "", "register"}));
    return user;
  }

  std::unique_ptr<User> alice, bob;
  std::string conv;
};

TEST_F(ChatsTest, StartChatNormalisesTheLogin) {
  const std::string self = alice->login;
  const struct {
    std::string typed, error;
  } refused[] = {
      {"", "введите логин"},
      {"@", "введите логин"},
      {" \t ", "введите логин"},
      {"nosuchuser", "пользователь @nosuchuser не найден"},
      {" @NoSuchUser", "пользователь @@nosuchuser не найден"},  // the "@" must come first
      {self, "это ваш собственный логин"},
      {"@" + self, "это ваш собственный логин"},
  };
  for (const auto& c : refused) EXPECT_EQ(errorOf(alice->call("startChat", {c.typed})), c.error) << c.typed;

  std::string upper = bob->login;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(dataOf(alice->call("startChat", {"@" + upper + " "})),
            json({{"conv", conv}, {"login", bob->login}}));
  EXPECT_EQ(alice->bridge->curConv(), conv);
  auto chat = alice->chat(conv);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->PeerLogin, bob->login);
  EXPECT_EQ(alice->call("chats"), R"({"data":[{"conv":")" + conv + R"(","login":")" +
                                      bob->login +
                                      R"(","last":"","unread":0,"updated_at":0}],"ok":true})");
}

TEST_F(ChatsTest, SentTextsReachThePeerAndShowInHistory) {
  EXPECT_EQ(errorOf(alice->call("send", {conv, " \n\t "})), "пустое сообщение");
  EXPECT_EQ(errorOf(alice->call("send", {"no-such-conv", "hi"})), "чат не открыт");
  EXPECT_EQ(errorOf(bob->call("send", {"", "hi"})), "чат не открыт");  // no current chat yet

  // An empty conversation falls back to the one opened last.
  const std::int64_t first = dataOf(alice->call("send", {"", "  привет  "}))["seq"];
  const std::int64_t second = dataOf(alice->call("send", {conv, "second"}))["seq"];
  EXPECT_LT(first, second);
  ASSERT_EQ(alice->messageCount(conv), 2u);
  EXPECT_EQ(alice->chat(conv)->Messages[0].Body, "  привет  ");

  ASSERT_TRUE(eventually([&] { return bob->messageCount(conv) == 2; }));
  EXPECT_GT(bob->chat(conv)->Unread, 0);
  const json history = dataOf(bob->call("history", {conv}));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["seq"], first);
  EXPECT_EQ(history[0]["body"], "  привет  ");
  EXPECT_EQ(history[0]["mine"], false);
  EXPECT_EQ(history[0]["kind"], "text");
  EXPECT_EQ(history[1]["body"], "second");
  EXPECT_FALSE(history[0].contains("attach"));
  EXPECT_EQ(bob->chat(conv)->Unread, 0);
  EXPECT_EQ(bob->bridge->curConv(), conv);

  // The history with no argument is that of the current chat.
  EXPECT_EQ(dataOf(bob->call("history")), history);
  // An older page ends before the seq given; an empty bound is the newest page.
  for (const char* method : {"history", "phoneHistory"}) {
    const json older = dataOf(bob->call(method, {conv, std::to_string(second)}));
    ASSERT_EQ(older.size(), 1u) << method;
    EXPECT_EQ(older[0]["seq"], first) << method;
    EXPECT_EQ(dataOf(bob->call(method, {conv, std::to_string(first)})), json::array()) << method;
    EXPECT_EQ(dataOf(bob->call(method, {conv, ""})).size(), 2u) << method;
  }
  // A conversation the vault does not hold is set current even though the fetch fails.
  EXPECT_FALSE(json::parse(bob->call("history", {"no-such-conv"}))["ok"]);
  EXPECT_EQ(bob->bridge->curConv(), "no-such-conv");
}

// Carol talks to Bob through a proxy that spoils chosen requests.
class ChatsOnABadNetworkTest : public ChatsTest {
 protected:
  void SetUp() override {
    ChatsTest::SetUp();
    proxy = std::make_unique<FaultProxy>(server->port());
    carol = signUp("carol", proxy->url());
    carolConv = dataOf(carol->call("startChat", {bob->login}))["conv"];
  }
  // Carol's messages as Bob's vault holds them, in order.
  std::vector<std::string> bobReads() const {
    std::vector<std::string> out;
    if (auto chat = bob->chat(carolConv)) {
      for (const Message& m : chat->Messages) out.push_back(m.Body);
    }
    return out;
  }
  void losePost(int n, FaultAction action) {
    proxy->setRule(testing::nthRequest("POST", "/v1/conversations/*/messages", n, action));
  }
  // Carol's line goes down (nothing reaches the server) or comes back.
  void lineDown() { proxy->setRule([](const testing::ProxiedRequest&) { return FaultAction::refuse(); }); }
  void lineUp() { proxy->setRule({}); }
  std::vector<Message> carolHolds() const { return carol->chat(carolConv)->Messages; }

  std::unique_ptr<FaultProxy> proxy;
  std::unique_ptr<User> carol;
  std::string carolConv;
};

TEST_F(ChatsOnABadNetworkTest, AnAnswerLostKeepsTheMessageUnconfirmedAndAResendShowsItOnce) {
  const std::string cid = "0123456789abcdef0123456789abcdef";
  losePost(1, FaultAction::loseAnswer());
  EXPECT_FALSE(errorOf(carol->call("send", {carolConv, "дошло?", cid})).empty());
  lineDown();  // so that the outbox keeps it while we look
  auto kept = carol->chat(carolConv)->Messages;
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].Unconfirmed);
  EXPECT_EQ(kept[0].Seq, 0);
  EXPECT_EQ(kept[0].ClientID, cid);
  const json shown = dataOf(carol->call("phoneHistory", {carolConv}));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["cid"], cid);
  EXPECT_EQ(shown[0]["unconfirmed"], true);
  ASSERT_TRUE(eventually([&] { return bobReads().size() == 1; }));  // the server did store it
  EXPECT_FALSE(errorOf(carol->call("resend", {carolConv, cid})).empty());  // the page's "Повторить"
  lineUp();

  // The outbox sends it again by itself once the server answers; the page's
  // "Повторить" and the same id once more then only get the answer.
  ASSERT_TRUE(eventually([&] { return !carolHolds()[0].Unconfirmed; }));
  const std::int64_t seq = dataOf(carol->call("resend", {carolConv, cid}))["seq"];
  const auto posts = proxy->counts().requests;
  EXPECT_EQ(dataOf(carol->call("send", {carolConv, "дошло?", cid}))["seq"], seq);
  EXPECT_EQ(proxy->counts().requests, posts);
  kept = carol->chat(carolConv)->Messages;
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].Unconfirmed);
  EXPECT_EQ(kept[0].Seq, seq);
  EXPECT_FALSE(dataOf(carol->call("phoneHistory", {carolConv}))[0].contains("unconfirmed"));

  dataOf(carol->call("send", {carolConv, "потом"}));
  ASSERT_TRUE(eventually([&] { return bobReads().size() == 2; }));
  EXPECT_EQ(bobReads(), (std::vector<std::string>{"дошло?", "потом"}));
  EXPECT_EQ(errorOf(carol->call("resend", {carolConv, "no-such-id"})), "сообщение не найдено");

  // Bob filed the first copy, under another seq than Carol kept: her
  // deletion still finds it.
  dataOf(carol->call("deleteMessage", {carolConv, std::to_string(seq)}));
  ASSERT_TRUE(eventually([&] { return bobReads() == std::vector<std::string>{"", "потом"}; }));
  EXPECT_TRUE(bob->chat(carolConv)->Messages[0].Deleted);
}

TEST_F(ChatsOnABadNetworkTest, AFirstPostRefusedLeavesNoTraceAndTheSessionStillOpens) {
  // The session's first envelope never reaches Bob; the next one opens it.
  losePost(1, FaultAction::status503());
  EXPECT_FALSE(errorOf(carol->call("send", {carolConv, "пропало"})).empty());
  EXPECT_EQ(carol->messageCount(carolConv), 0u);
  dataOf(carol->call("send", {carolConv, "второе"}));
  ASSERT_TRUE(eventually([&] { return bobReads().size() == 1; }));
  EXPECT_EQ(bobReads(), (std::vector<std::string>{"второе"}));
  dataOf(bob->call("send", {carolConv, "слышу"}));
  ASSERT_TRUE(eventually([&] { return carol->messageCount(carolConv) == 2; }));
  EXPECT_EQ(carol->chat(carolConv)->Messages[1].Body, "слышу");
}

TEST_F(ChatsOnABadNetworkTest, WhatIsSentWhileTheLineIsDownGoesOutByItselfInOrderAndOnce) {
  // No session with Bob yet: the first text cannot even fetch his keys.
  lineDown();
  const std::string file = carol->dir.file("notes.txt");
  writeFile(file, "три");
  EXPECT_FALSE(errorOf(carol->call("send", {carolConv, "один"})).empty());
  EXPECT_FALSE(errorOf(carol->call("sendFile", {carolConv, file})).empty());
  EXPECT_FALSE(errorOf(carol->call("send", {carolConv, "два"})).empty());
  auto waiting = carolHolds();
  ASSERT_EQ(waiting.size(), 3u);
  for (const Message& m : waiting) {
    EXPECT_TRUE(m.Unconfirmed) << m.Kind;
    EXPECT_EQ(m.ExpiresAt, 0) << m.Kind;  // its time starts when the server takes it
  }
  EXPECT_TRUE(waiting[1].AttachID.empty());
  const std::string kept = carol->bridge->store()->path() + ".outbox-" + waiting[1].ClientID;
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_NE(fileText(kept), "три");  // sealed
  // Still down: the page's "Повторить" gets the error and the text stays.
  EXPECT_FALSE(errorOf(carol->call("resend", {carolConv, waiting[0].ClientID})).empty());
  EXPECT_EQ(carolHolds().size(), 3u);

  lineUp();
  ASSERT_TRUE(eventually([&] { return bobReads().size() == 3; }));
  const auto bobs = bob->chat(carolConv)->Messages;
  EXPECT_EQ(bobs[0].Body, "один");
  EXPECT_EQ(bobs[1].Name, "notes.txt");
  EXPECT_EQ(bobs[2].Body, "два");
  ASSERT_TRUE(eventually([&] {
    const auto held = carolHolds();
    return std::none_of(held.begin(), held.end(), [](const Message& m) { return m.Unconfirmed; });
  }));
  EXPECT_FALSE(fs::exists(kept));
  const std::string target = bob->dir.file("got.txt");
  dataOf(bob->call("saveAttachment", {carolConv, std::to_string(bobs[1].Seq), target}));
  EXPECT_EQ(fileText(target), "три");

  // A new text after the round goes straight out; nothing came twice.
  dataOf(carol->call("send", {carolConv, "четыре"}));
  ASSERT_TRUE(eventually([&] { return bobReads().size() == 4; }));
  EXPECT_EQ(bobReads(), (std::vector<std::string>{"один", "", "два", "четыре"}));
}

TEST_F(ChatsOnABadNetworkTest, ANewTextWaitsBehindOlderOnesStillWaiting) {
  dataOf(carol->call("send", {carolConv, "первое"}));  // a session exists now
  ASSERT_TRUE(eventually([&] { return bobReads().size() == 1; }));
  // The posts fail while the polls still pass, as on a flaky line: the
  // outbox tries at every answered poll and keeps the order.
  proxy->setRule([](const testing::ProxiedRequest& r) {
    const bool post = r.method == "POST" && r.path.find("/messages") != std::string::npos;
    return post ? FaultAction::reset() : FaultAction::forward();
  });
  EXPECT_FALSE(errorOf(carol->call("send", {carolConv, "второе"})).empty());
  EXPECT_FALSE(errorOf(carol->call("send", {carolConv, "третье"})).empty());
  EXPECT_EQ(carolHolds().size(), 3u);
  lineUp();
  dataOf(carol->call("send", {carolConv, "четвёртое"}));
  ASSERT_TRUE(eventually([&] { return bobReads().size() == 4; }));
  EXPECT_EQ(bobReads(), (std::vector<std::string>{"первое", "второе", "третье", "четвёртое"}));
}

TEST_F(ChatsTest, ASendThatCannotBeSavedIsRefusedAndNothingLeaves) {
  {
    testing::SaveBlocker blocked(alice->bridge->store()->path());
    const std::string refused = errorOf(alice->call("send", {conv, "не уйдёт"}));
    EXPECT_TRUE(refused.starts_with("не удалось сохранить данные: ")) << refused;
    EXPECT_EQ(alice->messageCount(conv), 0u);
  }

  dataOf(alice->call("send", {conv, "уйдёт"}));
  ASSERT_TRUE(eventually([&] { return bob->messageCount(conv) == 1; }));
  EXPECT_EQ(bob->chat(conv)->Messages[0].Body, "уйдёт");
  EXPECT_EQ(alice->messageCount(conv), 1u);
}

TEST_F(ChatsTest, FilesAreSentSavedAndDeleted) {
  const std::string photo = alice->dir.file("Holiday.v2.JPG");
  const std::string bytes = "\xff\xd8 not really a jpeg";
  writeFile(photo, bytes);
  const json sent = dataOf(alice->call("sendFile", {conv, photo}));
  EXPECT_EQ(sent["kind"], "image");
  const std::int64_t seq = sent["seq"];
  const std::int64_t textSeq = dataOf(alice->call("send", {conv, "caption"}))["seq"];

  auto mine = alice->chat(conv)->Messages.at(0);
  EXPECT_EQ(mine.Name, "Holiday.v2.JPG");
  EXPECT_EQ(mine.Mime, "image/jpeg");
  EXPECT_EQ(mine.Size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(mine.AttachKey.size(), 32u);
  EXPECT_EQ(mine.AttachIV.size(), 12u);

  ASSERT_TRUE(eventually([&] { return bob->messageCount(conv) == 2; }));
  const std::string target = bob->dir.file("saved.jpg");
  writeFile(target, "old content");
  ::chmod(target.c_str(), 0644);
  EXPECT_EQ(dataOf(bob->call("saveAttachment", {conv, std::to_string(seq), target})),
            json({{"path", target}}));
  EXPECT_EQ(fileText(target), bytes);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the target is replaced, not written through; a folder
  // that is not there is named.
  const std::string victim = bob->dir.file("victim");
  writeFile(victim, "keep me");
  ::chmod(victim.c_str(), 0644);
  const std::string planted = bob->dir.file("planted.jpg");
  fs::create_symlink(victim, planted);
  EXPECT_EQ(dataOf(bob->call("saveAttachment", {conv, std::to_string(seq), planted})),
            json({{"path", planted}}));
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(fileText(planted), bytes);
  EXPECT_EQ(fileText(victim), "keep me");
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string noFolder = bob->dir.file("no-such-folder");
  EXPECT_EQ(errorOf(bob->call("saveAttachment", {conv, std::to_string(seq), noFolder + "/x.jpg"})),
            "папка не найдена: " + noFolder);

  EXPECT_EQ(errorOf(bob->call("saveAttachment", {conv, std::to_string(textSeq), target})),
            "файл не найден");
  EXPECT_EQ(errorOf(bob->call("saveAttachment", {conv, "12345", target})), "файл не найден");
  EXPECT_EQ(errorOf(bob->call("saveAttachment", {conv, std::to_string(seq), "  "})),
            "не выбран путь для сохранения");

  // Deleting keeps the attachment fields in the sender's view.
  EXPECT_EQ(dataOf(alice->call("deleteMessage", {conv, std::to_string(seq)})), json({{"ok", true}}));
  const json view = dataOf(alice->call("history", {conv}))[0];
  EXPECT_EQ(view["deleted"], true);
  EXPECT_EQ(view["body"], "");
  EXPECT_EQ(view["attach"], mine.AttachID);
  EXPECT_EQ(view["name"], "Holiday.v2.JPG");
  EXPECT_EQ(view["size"], mine.Size);
  EXPECT_EQ(view["mime"], "image/jpeg");
  ASSERT_TRUE(eventually([&] { return bob->chat(conv)->Messages.at(0).Deleted; }));
  // A seq that is not a number is seq 0, which matches nothing and is no error.
  EXPECT_EQ(dataOf(alice->call("deleteMessage", {conv, "abc"})), json({{"ok", true}}));
}

// A dropped or pasted file comes as bytes with a name: only the name's last
// element travels, and the sender can save what it sent as the peer can.
TEST_F(ChatsTest, FilesThePageHoldsAreSentAndTheSenderSavesItsOwn) {
  const std::string bytes = std::string("\x89PNG\r\n", 6) + std::string(3000, '\0') + "end";
  Bytes raw(bytes.begin(), bytes.end());
  Bytes encoded;
  appendStdB64(encoded, raw);
  const std::string text(encoded.begin(), encoded.end());
  const json sent = dataOf(alice->call("sendFile", {conv, "", "../Снимок экрана.PNG", text}));
  EXPECT_EQ(sent["kind"], "image");
  const std::int64_t seq = sent["seq"];
  const Message mine = alice->chat(conv)->Messages.at(0);
  EXPECT_EQ(mine.Name, "Снимок экрана.PNG");
  EXPECT_EQ(mine.Mime, "image/png");
  EXPECT_EQ(mine.Size, static_cast<std::int64_t>(bytes.size()));

  const std::string own = alice->dir.file("own.png");
  EXPECT_EQ(dataOf(alice->call("saveAttachment", {conv, std::to_string(seq), own})), json({{"path", own}}));
  EXPECT_EQ(fileText(own), bytes);
  ASSERT_TRUE(eventually([&] { return bob->messageCount(conv) == 1; }));
  const std::string theirs = bob->dir.file("theirs.png");
  dataOf(bob->call("saveAttachment", {conv, std::to_string(seq), theirs}));
  EXPECT_EQ(fileText(theirs), bytes);

  // A file sent from disk is the sender's to save too, after a restart.
  const std::string doc = alice->dir.file("notes.txt");
  writeFile(doc, "plain words");
  const std::int64_t docSeq = dataOf(alice->call("sendFile", {conv, doc}))["seq"];
  alice->bridge.reset();
  alice->bridge = std::make_unique<Bridge>(alice->dir.file("state.bin"), server->url());
  dataOf(alice->call("quickLogin", {alice->login, kPassword, "", ""}));
  const std::string again = alice->dir.file("again.txt");
  dataOf(alice->call("saveAttachment", {conv, std::to_string(docSeq), again}));
  EXPECT_EQ(fileText(again), "plain words");

  // No name still sends, as a plain file; text that is not base64 is refused.
  EXPECT_EQ(dataOf(alice->call("sendFile", {conv, "", "", "YWJj"}))["kind"], "file");
  EXPECT_EQ(alice->chat(conv)->Messages.back().Name, "файл");
  EXPECT_EQ(errorOf(alice->call("sendFile", {conv, "", "x.bin", "not base64!"})), "файл передан в неверном виде");
}

TEST_F(ChatsTest, FileSizeLimitAndReadErrors) {
  const std::string big = alice->dir.file("big.bin");
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kMaxSendFile));
    out.put('x');  // one byte over the limit
  }
  EXPECT_EQ(errorOf(alice->call("sendFile", {conv, big})), "файл больше 40 МБ");
  fs::resize_file(big, kMaxSendFile);
  EXPECT_EQ(dataOf(alice->call("sendFile", {conv, big}))["kind"], "file");
  EXPECT_EQ(alice->chat(conv)->Messages.back().Mime, "application/octet-stream");

  // The bound holds for bytes the page sends as well, before they are decoded.
  const std::string tooLong(stdB64Size(kMaxSendFile) + 4, 'A');
  EXPECT_EQ(errorOf(alice->call("sendFile", {conv, "", "big.bin", tooLong})), "файл больше 40 МБ");

  const std::string missing = alice->dir.file("missing.txt");
  EXPECT_TRUE(errorOf(alice->call("sendFile", {conv, missing}))
                  .starts_with("не удалось прочитать файл: " + missing));
  EXPECT_EQ(errorOf(alice->call("sendFile", {"no-such-conv", big})), "чат не открыт");
}

TEST_F(ChatsTest, ClearAndTimeToLive) {
  // The chat's time-to-live goes with later texts and files, and each side's
  // copy expires at the same moment (the server counts from the post); none
  // named is the server's day, a negative one none on either side.
  const std::string file = alice->dir.file("a.txt");
  writeFile(file, "x");
  const struct {
    const char* ttl;
    std::int64_t seconds;  // 0: never expires
  } periods[] = {{"60", 60}, {"0", 24 * 3600}, {"-1", 0}};
  std::size_t sent = 0;
  for (const auto& p : periods) {
    EXPECT_EQ(dataOf(alice->call("setTTL", {conv, p.ttl})), json({{"ttl", std::stoll(p.ttl)}}));
    dataOf(alice->call("send", {conv, "soon gone"}));
    dataOf(alice->call("sendFile", {conv, file}));
    sent += 2;
    ASSERT_TRUE(eventually([&] { return bob->messageCount(conv) == sent; })) << p.ttl;
    for (std::size_t i = sent - 2; i < sent; ++i) {
      const Message mine = alice->chat(conv)->Messages.at(i);
      const Message theirs = bob->chat(conv)->Messages.at(i);
      if (p.seconds == 0) {
        EXPECT_EQ(mine.ExpiresAt, 0) << p.ttl;
        EXPECT_EQ(theirs.ExpiresAt, 0) << p.ttl;
        continue;
      }
      EXPECT_GE(mine.ExpiresAt, mine.CreatedAt + p.seconds * 1000) << p.ttl;
      EXPECT_NEAR(static_cast<double>(mine.ExpiresAt), static_cast<double>(theirs.ExpiresAt), 1000.0)
          << p.ttl << " " << mine.Kind;
    }
  }

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(dataOf(alice->call("setTTL", {conv, "99999999999999999999"})), json({{"ttl", kMax}}));
  EXPECT_EQ(alice->chat(conv)->TTLSec, kMax);
  // A conversation the vault does not hold is accepted and changes nothing.
  EXPECT_EQ(dataOf(alice->call("setTTL", {"no-such-conv", "5"})), json({{"ttl", 5}}));
  EXPECT_FALSE(alice->chat("no-such-conv"));
  dataOf(alice->call("setTTL", {conv, "0"}));

  EXPECT_EQ(dataOf(alice->call("clearChat", {conv})), json({{"ok", true}}));
  auto cleared = alice->chat(conv);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->Messages.empty());
  EXPECT_GT(cleared->UpdatedAt, 0);
  ASSERT_TRUE(eventually([&] { return bob->messageCount(conv) == 0; }));
  // An unknown conversation has no peer, and the messenger refuses it.
  EXPECT_FALSE(json::parse(alice->call("clearChat", {"no-such-conv"}))["ok"]);
}

TEST_F(ChatsTest, SafetyNumberIsTheSameOnBothSidesAndItsMarkIsKept) {
  dataOf(alice->call("send", {conv, "привет"}));
  ASSERT_TRUE(eventually([&] { return bob->messageCount(conv) == 1; }));
  const json first = dataOf(alice->call("safetyNumber", {conv}));
  const std::string digits = first["digits"];
  EXPECT_EQ(digits.size(), 60u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(first, json({{"digits", digits}, {"verified", false}, {"changed_at", 0}, {"devices", 1}, {"own_device_at", 0}}));
  EXPECT_EQ(dataOf(bob->call("safetyNumber", {conv}))["digits"], digits);

  EXPECT_EQ(errorOf(alice->call("safetyNumber", {"no-such-conv"})), "чат не найден");
  EXPECT_EQ(errorOf(alice->call("setVerified", {conv, "yes"})), "неверное значение отметки");
  EXPECT_EQ(errorOf(alice->call("setVerified", {"no-such-conv", "true"})), "чат не найден");

  // The mark is this side's own, and outlives the program.
  EXPECT_TRUE(json::parse(alice->call("setVerified", {conv, "true"}))["ok"]);
  const std::string vault = alice->dir.file("state.bin");
  alice->bridge.reset();
  alice->bridge = std::make_unique<Bridge>(vault, server->url());
  dataOf(alice->call("quickLogin", {alice->login, kPassword, "", ""}));
  EXPECT_EQ(dataOf(alice->call("safetyNumber", {conv}))["verified"], true);
  EXPECT_EQ(dataOf(bob->call("safetyNumber", {conv}))["verified"], false);

  // Another device of Alice's account, as another client would publish it,
  // changes the number on both sides alike: her own list and the list Bob
  // encrypts to both grow.
  API other(server->url());
  other.setDevice(7);
  auto signedIn = other.login(alice->login, kPassword);
  ASSERT_TRUE(signedIn) << signedIn.error().text;
  other.setToken(signedIn->token);
  ASSERT_TRUE(other.putKeys(generateDeviceKeys(7, 1), {}));
  const json mine = dataOf(alice->call("safetyNumber", {conv}));
  const json theirs = dataOf(bob->call("safetyNumber", {conv}));
  EXPECT_NE(mine["digits"], digits);
  EXPECT_EQ(theirs["digits"], mine["digits"]);
  EXPECT_EQ(theirs["devices"], 2);

  EXPECT_TRUE(json::parse(alice->call("setVerified", {conv, "false"}))["ok"]);
  EXPECT_EQ(dataOf(alice->call("safetyNumber", {conv}))["verified"], false);
}

TEST_F(ChatsTest, HostilePeerKeysAnswerAsInternalErrorAndTheProgramGoesOn) {
  testing::TestAccounts accounts(server->url());
  auto& mallory = accounts.create("mallory", 2, 0, /*publish=*/false);
  // A well-signed bundle whose identity key is one byte short.
  nlohmann::ordered_json keys{
      {"device_id", mallory.device},
      {"registration_id", 1},
      {"identity_key", toB64(Bytes(31, 7))},
      {"signing_key", toB64(mallory.keys.SigningPub)},
      {"signed_pre_key", toB64(mallory.keys.SignedPreKeyPub)},
      {"signed_pre_key_id", mallory.keys.SignedPreKeyID},
      {"spk_signature", toB64(mallory.keys.SignedPreKeySig)},
  };
  auto put = mallory.api->doRequest("PUT", "/v1/keys", bytesOf(keys.dump()));
  ASSERT_TRUE(put) << put.error().text;

  const std::string hostile = dataOf(alice->call("startChat", {mallory.login}))["conv"];
  EXPECT_TRUE(errorOf(alice->call("send", {hostile, "hello"})).starts_with("внутренняя ошибка: "));
  EXPECT_EQ(alice->messageCount(hostile), 0u);

  EXPECT_TRUE(json::parse(alice->call("appInfo"))["ok"]);
  dataOf(alice->call("send", {conv, "still here"}));
  ASSERT_TRUE(eventually([&] { return bob->messageCount(conv) == 1; }));
}

TEST_F(ChatsTest, ConcurrentCallsWhileTheEnginesRun) {
  constexpr int kSenders = 3, kEach = 5;
  std::atomic<int> failures{0};
  auto expectOk = [&](const std::string& envelope) {
    if (!json::parse(envelope)["ok"].get<bool>()) ++failures;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        expectOk(alice->call("send", {conv, "m" + std::to_string(t) + "." + std::to_string(i)}));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      expectOk(alice->call("chats"));
      expectOk(alice->call("phoneHistory", {conv}));
      expectOk(alice->call("setTTL", {conv, "0"}));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      expectOk(bob->call("history", {conv}));
      expectOk(bob->call("phoneChats"));
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(alice->messageCount(conv), static_cast<std::size_t>(kSenders * kEach));
  ASSERT_TRUE(eventually([&] { return bob->messageCount(conv) == kSenders * kEach; }));
}

// A history page straight from a vault: what each page holds at its bounds.
std::shared_ptr<Store> vaultWithChat(const TempDir& dir, const std::vector<Message>& messages,
                                     std::int64_t unread = 0) {
  auto store = NewVault(dir.file("state.bin"), kPassword, 1000);
  if (!store) throw std::runtime_error(store.error().text);
  EXPECT_TRUE((*store)->Do([&](Vault& v) {
    Chat& chat = v.Chats["c"];
    chat.Conv = "c";
    chat.Messages = messages;
    chat.Unread = unread;
    return Status{};
  }));
  return *store;
}

Message row(std::int64_t seq, std::string kind = "text") {
  Message m;
  m.Seq = seq;
  m.Kind = std::move(kind);
  m.Body = (m.Kind == "text" ? "m" : m.Kind + " ") + std::to_string(seq);
  m.CreatedAt = 1000 + seq;
  return m;
}

std::vector<Message> rows(std::int64_t from, std::int64_t to) {
  std::vector<Message> out;
  for (std::int64_t s = from; s <= to; ++s) out.push_back(row(s));
  return out;
}

std::vector<std::string> bodiesOf(const std::vector<Message>& list) {
  std::vector<std::string> out;
  for (const Message& m : list) out.push_back(m.Body);
  return out;
}

TEST(HistoryPages, EachPageHoldsTheNewestHundredBeforeItsBound) {
  Message waiting = row(0);
  waiting.Mine = true;
  waiting.Unconfirmed = true;
  waiting.Body = "waiting";
  Message gone = row(50);
  gone.ExpiresAt = 1;
  auto with = [](std::vector<Message> list, std::initializer_list<Message> more) {
    list.insert(list.end(), more);
    return list;
  };
  auto without = [](std::vector<Message> list, std::int64_t seq) {
    std::erase_if(list, [&](const Message& m) { return m.Seq == seq; });
    return list;
  };
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Message> expiredAt50 = rows(1, 101);
  expiredAt50[49] = gone;
  std::vector<Message> confirmedLater = rows(1, 101);
  std::swap(confirmedLater[10], confirmedLater[100]);  // ours, filed early, named later
  const struct {
    const char* what;
    std::vector<Message> chat;
    std::optional<std::int64_t> before;
    std::vector<std::string> page;
  } cases[] = {
      {"an empty chat", {}, std::nullopt, {}},
      {"exactly a page", rows(1, 100), std::nullopt, bodiesOf(rows(1, 100))},
      {"one more than a page", rows(1, 101), std::nullopt, bodiesOf(rows(2, 101))},
      {"the page before it", rows(1, 101), 2, {"m1"}},
      {"before the first seq", rows(1, 101), 1, {}},
      {"beyond every seq", rows(1, 101), std::numeric_limits<std::int64_t>::max(), bodiesOf(rows(2, 101))},
      {"unconfirmed rows end the newest page", with(rows(1, 100), {waiting, waiting}), std::nullopt,
       concat(bodiesOf(rows(3, 100)), {"waiting", "waiting"})},
      {"and never an older one", with(rows(1, 100), {waiting, waiting}), 3, {"m1", "m2"}},
      {"one seq is never split", with(rows(1, 101), {row(2, "security")}), std::nullopt,
       concat({"m2", "security 2"}, bodiesOf(rows(3, 101)))},
      {"an expired message is skipped", expiredAt50, std::nullopt, bodiesOf(without(rows(1, 101), 50))},
      {"sorted by seq, not by filing", confirmedLater, std::nullopt, bodiesOf(rows(2, 101))},
  };
  for (const auto& c : cases) {
    TempDir dir("zivra-pages");
    auto store = vaultWithChat(dir, c.chat);
    EXPECT_EQ(bodiesOf(readChat(*store, "c", c.before)), c.page) << c.what;
    // The same page from the file, where the chat waits unread as its text.
    const std::string path = store->path();
    store.reset();
    auto reopened = OpenVault(path, kPassword);
    ASSERT_TRUE(reopened) << reopened.error().text;
    EXPECT_EQ(bodiesOf(readChat(**reopened, "c", c.before)), c.page) << c.what << ", read from the file";
  }
  TempDir dir("zivra-pages");
  EXPECT_EQ(readChat(*vaultWithChat(dir, rows(1, 3)), "no-such-chat"), std::vector<Message>{});
}

TEST(HistoryPages, ReadingAChatWritesNothingAndTheUnreadMarkGoesWithTheNextSave) {
  TempDir dir("zivra-pages");
  auto store = vaultWithChat(dir, rows(1, 5), 3);
  const std::string path = dir.file("state.bin");
  // What the disk holds: the file and the journal beside it.
  auto onDisk = [&] { return fileText(path) + fileText(vaultJournalPath(path)); };
  const std::string saved = onDisk();

  EXPECT_EQ(readChat(*store, "c").size(), 5u);
  EXPECT_EQ(onDisk(), saved);
  EXPECT_TRUE(store->unsaved());
  store->View([](const Vault& v) { EXPECT_EQ(v.Chats.at("c").Unread, 0); });

  ASSERT_TRUE(store->Flush());
  EXPECT_NE(onDisk(), saved);
  // Read again with nothing unread: nothing waits for a save either.
  (void)readChat(*store, "c");
  EXPECT_FALSE(store->unsaved());
}

TEST(ChatHelpers, MessageTimesInLocalTime) {
  {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    constexpr std::int64_t kNow = 1710082800000;  // 2024-03-10 15:00 UTC
    EXPECT_EQ(fmtTime(0, kNow), "");
    EXPECT_EQ(fmtTime(-5, kNow), "");
    EXPECT_EQ(fmtTime(1710061500000, kNow), "09:05");        // same day
    EXPECT_EQ(fmtTime(1710028740000, kNow), "09.03 23:59");  // the day before
    EXPECT_EQ(fmtTime(1678460400000, kNow), "10.03 15:00");  // same date, a year earlier
    ::setenv("TZ", "JST-9", 1);  // nine hours ahead: 2024-03-11 00:00 there
    ::tzset();
    EXPECT_EQ(fmtTime(1710082800000, kNow), "00:00");
    EXPECT_EQ(fmtTime(1710061500000, kNow), "10.03 18:05");
  }
  ::tzset();  // back to the zone the process had before
}

}  // namespace
}  // namespace zivra
