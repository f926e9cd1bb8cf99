// The page's own views through the dispatcher: the chat list and history in
// their member order, the time-to-live label, reading and setting a chat's
// time-to-live, opening a chat by login, and the history shown while the
// server is gone.
#include "bridge/views.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "accounts.h"
#include "bridge/bridge.h"
#include "bridge/chats.h"
#include "devserver_process.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
using testing::fileText;
using testing::TempDir;

// The success envelope is built as raw text, data before ok, so every expected string below must
// match the bridge's output byte for byte, member order included.
std::string ok(const std::string& dataJSON) { return R"({"data":)" + dataJSON + R"(,"ok":true})"; }
// nlohmann::json keeps object keys sorted, so the dump comes out as error then ok, the same order
// the bridge writes for a refusal.
std::string failed(const std::string& text) { return json({{"error", text}, {"ok", false}}).dump(); }

// The cases show the rule: below a minute in seconds, below an hour in whole minutes (90 → 1 мин),
// and above that the largest unit that divides evenly (5400 → 90 мин, 90000 → 25 ч). Zero reads as
// one day and -1 as off.
TEST(PhoneTTLLabel, LargestWholeUnit) {
  const struct {
    std::int64_t seconds;
    const char* label;
  } cases[] = {
      {-1, "выкл."},   {0, "1 д"},       {30, "30 с"},   {59, "59 с"},       {60, "1 мин"},
      {90, "1 мин"},   {300, "5 мин"},   {3599, "59 мин"}, {3600, "1 ч"},    {5400, "90 мин"},
      {86400, "1 д"},  {90000, "25 ч"},  {604800, "7 д"},
  };
  for (const auto& c : cases) EXPECT_EQ(phoneTTLLabel(c.seconds), c.label) << c.seconds;
}

class PhoneTest : public ::testing::Test {
 protected:
  static std::string newLogin() {
    // The counter gives each connect in this process a login of its own.
    static int counter = 0;
    return "phone" + std::to_string(++counter);
  }

  // A bridge connected by createVault (so no sync engine runs) to `server`.
  void connect(const std::string& serverURL) {
    // Each connect replaces any earlier bridge. It opens the vault file inside this fixture's
    // temporary directory.
    bridge = std::make_unique<Bridge>(vault);
    ASSERT_TRUE(json::parse(bridge->call("createVault", {"vaultpw", serverURL, newLogin(),
                                                         "correct horse", ""}))["ok"]);
  }

  void addChat(Chat chat) {
    // Do runs the change against the store, and an empty Status counts as success. Adding a chat
    // whose Conv is already present replaces that chat whole.
    ASSERT_TRUE(bridge->store()->Do([&](Vault& v) -> Status {
      v.Chats[chat.Conv] = chat;
      return {};
    }));
  }

  // The chat is copied out so the test can inspect it after View returns. at() throws if conv is
  // absent.
  Chat chat(const std::string& conv) const {
    Chat out;
    bridge->store()->View([&](const Vault& v) { out = v.Chats.at(conv); });
    return out;
  }

  // dir is declared before vault because vault's initializer calls dir.file.
  TempDir dir{"zivra-phone"};
  const std::string vault = dir.file("state.bin");
  std::unique_ptr<Bridge> bridge;
};

// The timestamp is in milliseconds, far enough ahead that nowMs never passes it, so a message
// carrying it never expires during a test.
constexpr std::int64_t kFarFuture = 4102444800000;  // 2100-01-01

// Every member not set here keeps its default: not mine, no expiry, CreatedAt 0.
Message message(std::int64_t seq, std::string kind, std::string body) {
  Message m;
  m.Seq = seq;
  m.Kind = std::move(kind);
  m.Body = std::move(body);
  return m;
}

// The list is ordered by updated_at, newest first (300, 200, 100). The login falls back to the
// peer uid when PeerLogin is empty. A chat without a peer gets no peer_uid member.
TEST_F(PhoneTest, ViewsKeepTheirMemberOrderAndShowLocalMessagesWithoutServer) {
  DevServerProcess server({"--pbkdf2-iterations", "1000"});
  connect(server.url());
  EXPECT_EQ(bridge->call("phoneChats", {}), ok("[]"));

  Message video = message(7, "video", "clip");
  video.ExpiresAt = kFarFuture;  // an expired one would be shown nowhere
  Message file = message(5, "file", "");
  file.Mine = true;
  file.AttachID = "att1";
  file.Name = "a.pdf";
  file.Size = 12;
  file.Mime = "application/pdf";
  file.CreatedAt = 1000;
  // Positional members are Conv, PeerUID, PeerLogin, Messages, Unread, TTLSec, UpdatedAt. In this
  // order the file comes last, so c1's preview and expires_at both follow the file and not the
  // video.
  addChat(Chat{"c1", "u1", "", {video, file}, 2, -1, 300});  // out of seq order on purpose
  addChat(Chat{"c2", "", "", {}, 0, 0, 100});
  addChat(Chat{"c3", "u3", "carol", {file}, 0, 60, 200});

  EXPECT_EQ(bridge->call("phoneChats", {}),
            ok(R"([{"conv":"c1","login":"u1","last":"Файл: a.pdf","unread":2,"updated_at":300,)"
               R"("ttl":-1,"expires_at":0,"peer_uid":"u1"},)"
               R"({"conv":"c3","login":"carol","last":"Файл: a.pdf","unread":0,"updated_at":200,)"
               R"("ttl":60,"expires_at":0,"peer_uid":"u3"},)"
               R"({"conv":"c2","login":"","last":"","unread":0,"updated_at":100,"ttl":0,"expires_at":0}])"));

  // The last message decides the preview; a video has its own word here only.
  addChat(Chat{"c1", "u1", "", {file, video}, 2, -1, 300});
  // With the video last, expires_at now takes the video's expiry. That shows both the preview and
  // expires_at come from the last message.
  EXPECT_EQ(json::parse(bridge->call("phoneChats", {}))["data"][0]["last"], "Видео");
  EXPECT_EQ(json::parse(bridge->call("phoneChats", {}))["data"][0]["expires_at"], kFarFuture);
  // The older chats view shows the video's body where phoneChats shows the word Видео.
  EXPECT_EQ(json::parse(bridge->call("chats", {}))["data"][0]["last"], "clip");

  // The history below comes from the vault alone, because the server is gone.
  server.stop();
  // Rows are sorted by seq, 5 before 7, whatever the stored order. An at of 0 gives an empty time.
  // The attach, name, size and mime members appear only on the file, and expires_at only where it
  // is set.
  EXPECT_EQ(bridge->call("phoneHistory", {"c1"}),
            ok(R"([{"seq":5,"mine":true,"kind":"file","body":"","time":")" + fmtTime(1000) +
               R"(","at":1000,"deleted":false,"attach":"att1","name":"a.pdf","size":12,)"
               R"("mime":"application/pdf"},)"
               R"({"seq":7,"mine":false,"kind":"video","body":"clip","time":"","at":0,)"
               R"("deleted":false,"expires_at":)" + std::to_string(kFarFuture) + "}]"));
  // Opening a history makes that chat current and zeroes its unread count (2 → 0).
  EXPECT_EQ(bridge->curConv(), "c1");
  EXPECT_EQ(chat("c1").Unread, 0);
  // The current chat stands in for an empty argument.
  EXPECT_EQ(json::parse(bridge->call("phoneHistory", {}))["data"].size(), 2u);
  // An unknown conversation yields an empty list, not an error.
  EXPECT_EQ(bridge->call("phoneHistory", {"unknown"}), ok("[]"));
}

// A message of ours still waiting for the server's answer shows with its id,
// marked, after those the server has numbered.
TEST_F(PhoneTest, AnUnconfirmedMessageShowsMarkedAndLast) {
  DevServerProcess server({"--pbkdf2-iterations", "1000"});
  connect(server.url());
  Message waiting = message(0, "text", "ждёт");
  waiting.Mine = true;
  waiting.ClientID = "ab12";
  waiting.Unconfirmed = true;
  Message sent = message(3, "text", "дошло");
  sent.Mine = true;
  sent.ClientID = "cd34";
  // The waiting message is stored first with seq 0, yet the history shows it after the numbered
  // ones.
  addChat(Chat{"c1", "u1", "", {waiting, sent, message(4, "text", "ответ")}, 0, 0, 100});
  server.stop();

  const std::string raw = bridge->call("phoneHistory", {"c1"});
  const json history = json::parse(raw)["data"];
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["body"], "дошло");
  EXPECT_EQ(history[0]["cid"], "cd34");
  EXPECT_FALSE(history[0].contains("unconfirmed"));
  // The reply is not ours and has no ClientID, so it carries no cid.
  EXPECT_FALSE(history[1].contains("cid"));
  EXPECT_TRUE(raw.ends_with(R"({"seq":0,"mine":true,"kind":"text","body":"ждёт","time":"","at":0,)"
                            R"("deleted":false,"cid":"ab12","unconfirmed":true}],"ok":true})"))
      << raw;
}

// Until the engine's poll takes it out of the vault, an expired message is
// already gone from the history and from the chat's preview.
TEST_F(PhoneTest, ExpiredMessagesAreShownNowhere) {
  DevServerProcess server({"--pbkdf2-iterations", "1000"});
  connect(server.url());
  Message kept = message(1, "text", "остаётся");
  kept.ExpiresAt = kFarFuture;
  Message gone = message(2, "text", "истекло");
  // The message is already one millisecond past its expiry when the views are asked for.
  gone.ExpiresAt = nowMs() - 1;
  addChat(Chat{"c1", "u1", "ann", {kept, gone}, 1, 60, 300});

  // Both list views skip the expired message when choosing the preview.
  for (const char* list : {"phoneChats", "chats"}) {
    const json item = json::parse(bridge->call(list, {}))["data"][0];
    EXPECT_EQ(item["last"], "остаётся") << list;
  }
  // expires_at also skips the expired message and takes the kept one's expiry.
  EXPECT_EQ(json::parse(bridge->call("phoneChats", {}))["data"][0]["expires_at"], kFarFuture);
  const json history = json::parse(bridge->call("phoneHistory", {"c1"}))["data"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["body"], "остаётся");
}

// A key-change notice stands in the history as a row of its own, but is
// never the chat's last word; the chat's trust marks close its list item,
// present only when set.
TEST_F(PhoneTest, KeyChangeNoticesAndTrustMarksInTheViews) {
  DevServerProcess server({"--pbkdf2-iterations", "1000"});
  connect(server.url());
  Message notice = message(4, "security", "Код безопасности с ann изменился");
  notice.CreatedAt = 2000;
  // The notice is stored last, yet the preview below is the text message before it.
  addChat(Chat{.Conv = "c1", .PeerUID = "u1", .PeerLogin = "ann", .Messages = {message(4, "text", "ответ"), notice},
               .UpdatedAt = 300, .KeyChanged = true, .SendPaused = true});
  addChat(Chat{.Conv = "c2", .PeerUID = "u2", .UpdatedAt = 200, .Verified = true});
  server.stop();

  // The trust marks follow peer_uid and appear only when true. c2 has no PeerLogin, so its uid
  // stands as the login.
  EXPECT_EQ(bridge->call("phoneChats", {}),
            ok(R"([{"conv":"c1","login":"ann","last":"ответ","unread":0,"updated_at":300,"ttl":0,)"
               R"("expires_at":0,"peer_uid":"u1","key_changed":true,"send_paused":true},)"
               R"({"conv":"c2","login":"u2","last":"","unread":0,"updated_at":200,"ttl":0,)"
               R"("expires_at":0,"peer_uid":"u2","verified":true}])"));
  // The chats view has no ttl, expires_at or peer_uid members but carries the same trust marks.
  EXPECT_EQ(bridge->call("chats", {}),
            ok(R"([{"conv":"c1","login":"ann","last":"ответ","unread":0,"updated_at":300,)"
               R"("key_changed":true,"send_paused":true},)"
               R"({"conv":"c2","login":"u2","last":"","unread":0,"updated_at":200,"verified":true}])"));
  // In the history the notice is an ordinary row of kind security, with no cid or attachment
  // members.
  const json history = json::parse(bridge->call("phoneHistory", {"c1"}))["data"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1], json::parse(R"({"seq":4,"mine":false,"kind":"security",)"
                                    R"("body":"Код безопасности с ann изменился","time":")" +
                                    fmtTime(2000) + R"(","at":2000,"deleted":false})"));
}

TEST_F(PhoneTest, TimeToLiveIsReadAndSetPerChat) {
  DevServerProcess server({"--pbkdf2-iterations", "1000"});
  connect(server.url());
  addChat(Chat{"c1", "u1", "", {}, 0, 0, 0});

  // An unknown chat reads as time-to-live 0, which is labelled one day, rather than as an error.
  EXPECT_EQ(bridge->call("phoneTTL", {"unknown"}), ok(R"({"label":"1 д","sec":0})"));
  EXPECT_EQ(bridge->call("phoneSetTTL", {"", "60"}), failed("чат не выбран"));
  // What the disk holds: the file and the journal beside it.
  auto onDisk = [&] { return fileText(vault) + fileText(vaultJournalPath(vault)); };
  // A snapshot of the vault file plus its journal, used to prove that a refused set writes
  // nothing.
  const std::string before = onDisk();
  EXPECT_EQ(bridge->call("phoneSetTTL", {"unknown", "60"}), failed("чат не найден"));
  EXPECT_EQ(onDisk(), before);

  EXPECT_EQ(bridge->call("phoneSetTTL", {"c1", "3600"}), ok(R"({"ok":true})"));
  EXPECT_EQ(chat("c1").TTLSec, 3600);
  EXPECT_EQ(bridge->call("phoneTTL", {"c1"}), ok(R"({"label":"1 ч","sec":3600})"));
  EXPECT_EQ(bridge->call("phoneSetTTL", {"c1", "-1"}), ok(R"({"ok":true})"));
  EXPECT_EQ(bridge->call("phoneTTL", {"c1"}), ok(R"({"label":"выкл.","sec":-1})"));
  // Only the successful sets have changed what is on disk.
  EXPECT_NE(onDisk(), before);
}

TEST_F(PhoneTest, StartChatRewritesTheLoginOfAnExistingChat) {
  DevServerProcess server({"--pbkdf2-iterations", "1000"});
  connect(server.url());
  testing::TestAccounts accounts(server.url());
  auto& peer = accounts.create("peer");

  // A login of only whitespace counts as none.
  EXPECT_EQ(bridge->call("phoneStartChat", {" "}), failed("введите логин"));
  EXPECT_EQ(bridge->call("phoneStartChat", {"ghost"}), failed("пользователь @ghost не найден"));

  std::string upper = peer.login;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The login is passed uppercased with a leading @, and it still finds the peer.
  const json first = json::parse(bridge->call("phoneStartChat", {"@" + upper}));
  ASSERT_EQ(first["ok"], true) << first;
  const std::string conv = first["data"]["conv"];
  // The reply's data holds the conv member and nothing else.
  EXPECT_EQ(first["data"].size(), 1u);
  EXPECT_EQ(bridge->curConv(), conv);
  EXPECT_EQ(chat(conv).PeerUID, peer.uid);

  // A stale login and a set time-to-live are planted, to check which one a second start rewrites.
  ASSERT_TRUE(bridge->store()->Do([&](Vault& v) -> Status {
    v.Chats[conv].PeerLogin = "stale";
    v.Chats[conv].TTLSec = 60;
    return {};
  }));
  // Starting again returns the same conversation. It refreshes the login and keeps the chat's
  // time-to-live of 60.
  EXPECT_EQ(bridge->call("phoneStartChat", {peer.login}), ok(R"({"conv":")" + conv + R"("})"));
  EXPECT_EQ(chat(conv).PeerLogin, peer.login);
  EXPECT_EQ(chat(conv).TTLSec, 60);
}

}  // namespace
}  // namespace zivra
