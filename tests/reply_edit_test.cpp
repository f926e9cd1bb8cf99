// Replies, edits and the typing sign between two signed-in bridges on the
// dev server: what each side's history shows, what the vault keeps, and
// what is never kept.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/chats.h"
#include "bridge/webview.h"
#include "event_log.h"
#include "eventually.h"
#include "rpc_json.h"
#include "shared_devserver.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
using testing::dataOf;
using testing::errorOf;
using testing::EventLog;
using testing::eventually;
using testing::TempDir;

constexpr const char* kPassword = "correct horse";

// Each test user has a temporary folder for the vault file, a login, a Bridge and an EventLog. The
// Bridge is declared after the folder, so it is destroyed first, before its folder is removed.
struct User {
  TempDir dir{"zivra-reply"};
  std::string login;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

  std::string call(const std::string& method, const std::vector<std::string>& args = {}) {
    return bridge->call(method, args);
  }
  // Copies the messages out while inside the vault's View callback, so the caller never holds a
  // reference into the store. A chat the vault does not have yet reads as an empty list.
  std::vector<Message> messages(const std::string& conv) const {
    std::vector<Message> out;
    bridge->store()->View([&](const Vault& v) {
      if (auto it = v.Chats.find(conv); it != v.Chats.end()) out = it->second.Messages;
    });
    return out;
  }
  // The page's history item of message `seq`; null when it is not there.
  json item(const std::string& conv, std::int64_t seq) {
    // Reads the page-facing phoneHistory answer rather than the vault, so the tests check what the
    // page is shown.
    for (const json& m : dataOf(call("phoneHistory", {conv}))) {
      if (m["seq"] == seq) return m;
    }
    return json();
  }
};

class ReplyEditTest : public testing::SharedDevServerTest {
 protected:
  // Every test starts with two fresh accounts and one chat that alice opens with bob. send() posts
  // into that chat through conv.
  void SetUp() override {
    alice = signUp("alice");
    bob = signUp("bob");
    conv = dataOf(alice->call("startChat", {bob->login}))["conv"];
  }
  static std::unique_ptr<User> signUp(const std::string& name) {
    // The counter is shared across all tests, so logins stay unique on the shared dev server. For
    // example, the first call makes "alicer1" and the next makes "bobr2".
    static int counter = 0;
    auto user = std::make_unique<User>();
    user->login = name + "r" + std::to_string(++counter);
    user->bridge = std::make_unique<Bridge>(user->dir.file("state.bin"), server->url());
    // The window is set before quickLogin, so the EventLog catches every event from the sign-in
    // onward.
    user->bridge->setWindow(user->events);
    dataOf(user->call("quickLogin", {user->login, kPassword, "", "register"}));
    return user;
  }
  std::int64_t send(User& from, const std::string& text, std::int64_t replyTo = 0) {
    // A replyTo of 0 means a plain text and is passed as an empty fourth argument. The returned
    // number is the message's seq from the result data.
    return dataOf(from.call("send", {conv, text, "", replyTo ? std::to_string(replyTo) : ""}))["seq"];
  }

  std::unique_ptr<User> alice, bob;
  std::string conv;
};

TEST_F(ReplyEditTest, AReplyQuotesItsMessageOnBothSides) {
  // 1 ASCII byte, then two-byte letters: the quote's 200 bytes would end in
  // the middle of one, which goes whole.
  const std::string question = "a" + [] { std::string s; for (int i = 0; i < 150; ++i) s += "я"; return s; }();
  const std::int64_t asked = send(*alice, question);
  // Bob must hold the question before he can reply to it, so the test waits for delivery first.
  ASSERT_TRUE(eventually([&] { return bob->messages(conv).size() == 1; }));
  const std::int64_t answered = send(*bob, "ответ", asked);

  ASSERT_TRUE(eventually([&] { return alice->messages(conv).size() == 2; }));
  EXPECT_EQ(alice->messages(conv)[1].ReplyTo, asked);
  // The quote keeps whole letters within 200 bytes. The "a" takes 1 byte and 99 letters take 198
  // more, giving 199. The 100th letter would need bytes 200 and 201, so it is dropped.
  const std::string start = question.substr(0, 199);
  const json aliceSees = alice->item(conv, answered);
  EXPECT_EQ(aliceSees["reply_to"], asked);
  EXPECT_EQ(aliceSees["reply"], json({{"seq", asked}, {"mine", true}, {"kind", "text"}, {"body", start},
                                      {"deleted", false}}));
  const json bobSees = bob->item(conv, answered);
  EXPECT_EQ(bobSees["reply"]["mine"], false);
  EXPECT_EQ(bobSees["reply"]["body"], start);
  // The older shape and a plain text stay as they were.
  EXPECT_FALSE(dataOf(bob->call("history", {conv})).back().contains("reply_to"));
  EXPECT_FALSE(bob->item(conv, asked).contains("reply_to"));

  // A quoted message deleted says so; one gone from the chat is quoted no more.
  dataOf(alice->call("deleteMessage", {conv, std::to_string(asked)}));
  ASSERT_TRUE(eventually([&] { return bob->item(conv, answered)["reply"]["deleted"] == true; }));
  // Clearing bob's chat removes the question from his copy. A later reply to it keeps reply_to but
  // gets no quote to show.
  dataOf(bob->call("clearChat", {conv}));
  const std::int64_t orphan = send(*bob, "на что?", asked);
  EXPECT_EQ(bob->item(conv, orphan)["reply_to"], asked);
  EXPECT_FALSE(bob->item(conv, orphan).contains("reply"));
}

TEST_F(ReplyEditTest, AnEditChangesBothCopiesAndOnlyOwnTextsCanBeEdited) {
  const std::int64_t mine = send(*alice, "превед");
  ASSERT_TRUE(eventually([&] { return bob->messages(conv).size() == 1; }));
  const std::int64_t theirs = send(*bob, "привет");
  ASSERT_TRUE(eventually([&] { return alice->messages(conv).size() == 2; }));

  // The refused edits are: a text of only blanks, the peer's message, a seq that does not exist,
  // and seq 0. The seq is printed when a check fails.
  const struct {
    std::string seq, text, error;
  } refused[] = {
      {std::to_string(mine), " \n ", "пустое сообщение"},
      {std::to_string(theirs), "чужое", "сообщение не найдено"},
      {"999999", "нет такого", "сообщение не найдено"},
      {"0", "без номера", "сообщение не найдено"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(errorOf(alice->call("editMessage", {conv, c.seq, c.text})), c.error) << c.seq;
  }

  EXPECT_EQ(dataOf(alice->call("editMessage", {conv, std::to_string(mine), "привет"})), json({{"ok", true}}));
  const json own = alice->item(conv, mine);
  EXPECT_EQ(own["body"], "привет");
  EXPECT_EQ(own["edited"], true);
  // A message that was never edited has no "edited" key at all, rather than false.
  EXPECT_FALSE(alice->item(conv, theirs).contains("edited"));
  ASSERT_TRUE(eventually([&] { return bob->item(conv, mine)["body"] == "привет"; }));
  EXPECT_EQ(bob->item(conv, mine)["edited"], true);

  // A deleted text is no longer ours to change.
  dataOf(alice->call("deleteMessage", {conv, std::to_string(mine)}));
  EXPECT_EQ(errorOf(alice->call("editMessage", {conv, std::to_string(mine), "снова"})), "сообщение не найдено");
}

TEST_F(ReplyEditTest, TypingIsToldToThePeerAndKeptNowhere) {
  EXPECT_EQ(errorOf(alice->call("typing", {"no-such-conv"})), "чат не открыт");
  EXPECT_EQ(dataOf(alice->call("typing", {conv})), json({{"ok", true}}));
  // The typing sign arrives only as a pushed event. Neither vault stores a message for it.
  ASSERT_TRUE(eventually([&] { return !bob->events->named("typing").empty(); }));
  EXPECT_EQ(bob->events->named("typing").front(), json({{"conv", conv}}));
  EXPECT_TRUE(bob->messages(conv).empty());
  EXPECT_TRUE(alice->messages(conv).empty());
  // Nothing counts as unread, and a text after it still opens.
  const std::int64_t seq = send(*alice, "вот");
  ASSERT_TRUE(eventually([&] { return bob->messages(conv).size() == 1; }));
  EXPECT_EQ(bob->messages(conv)[0].Seq, seq);
  // An unread count of 1 means only the text counted, and the typing sign before it did not.
  EXPECT_EQ(dataOf(bob->call("phoneChats"))[0]["unread"], 1);
  // Nor is a sign from long ago told now.
  EnvelopeDTO stale{.created_at = 1'000};
  EXPECT_FALSE(typingFresh(stale, 1'000 + kTypingFresh));
  EXPECT_TRUE(typingFresh(stale, 1'000 + kTypingFresh - 1));
  // An envelope built with default values counts as fresh, even against a large "now".
  EXPECT_TRUE(typingFresh(EnvelopeDTO{}, 1'000'000));
}

}  // namespace
}  // namespace zivra
