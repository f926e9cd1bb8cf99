/*
 * Tests the encrypted vault store and the Vault it keeps. The checks cover the inner JSON text
 * (golden form, escaping, lenient and damaged input), the sealed outer file and the errors met on
 * opening it, and how saves behave with links, failing or throwing actions, blocked writes, a full
 * disk and a kill in mid-save. They also cover the one-process lock, the session book and the
 * key-change notes. StoreTest gives each test a fresh folder holding state.bin. Do runs an action
 * under the store's lock and writes the file when the action succeeds, and View only reads.
 * Comparing reopen() with memory therefore checks what actually reached the disk.
 */
#include "vault/store.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "platform/platform.h"
#include "small_disk.h"
#include "temp_dir.h"
#include "std_b64.h"

namespace zivra {
namespace {

using testing::stdB64;

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempDir;

// One password for every vault here; sealedFile takes it by default, so hand-built files open with
// the same password create() uses.
constexpr std::string_view kPassword = "пароль для проверки";
// Low enough that the many opens below stay quick; the count is a property
// of the file, so nothing else changes with it.
constexpr int kFastIterations = 1000;

std::string readText(const fs::path& p) { return testing::fileText(p); }

void writeText(const fs::path& p, std::string_view text) { testing::writeFile(p, std::string(text)); }

// A vault file built by hand around any inner text, for the shapes this
// program never writes itself.
ordered_json sealedFile(std::string_view inner, const Bytes& salt = bytesOf("0123456789abcdef"),
                        int iter = kFastIterations, std::string_view password = kPassword) {
  // The inner text is sealed under a key derived from the password, salt and iteration count, and
  // the header is built around it with the nonce written as null, the same form NewVault's header
  // is checked for below. value_or(Bytes{}) keeps building after a failed seal so that the EXPECT
  // reports the failure instead of the test crashing.
  auto sealed = aesSeal(deriveVaultKey(password, salt, iter), bytesOf(inner), {});
  EXPECT_TRUE(sealed);
  return ordered_json{{"v", 1}, {"salt", stdB64(salt)}, {"iter", iter}, {"nonce", nullptr},
                      {"data", stdB64(sealed.value_or(Bytes{}))}};
}

class StoreTest : public ::testing::Test {
 protected:
  // Returns null on failure after reporting it, so callers must still ASSERT on the pointer before
  // using it.
  std::shared_ptr<Store> create() {
    auto store = NewVault(path, kPassword, kFastIterations);
    EXPECT_TRUE(store) << (store ? "" : store.error().text);
    return store.value_or(nullptr);
  }
  // Opening a second Store while the test's own is alive works because stores of one process share
  // the vault's lock. On failure a default Vault is returned, so the comparison that follows fails
  // visibly.
  Vault reopen(std::string_view password = kPassword) {
    auto store = OpenVault(path, password);
    EXPECT_TRUE(store) << (store ? "" : store.error().text);
    Vault v;
    if (store) (*store)->View([&](const Vault& in) { v = in; });
    return v;
  }

  TempDir tmp{"vaulttest"};
  fs::path dir = tmp.path();
  std::string path = (dir / "state.bin").string();
};

// ---------------------------------------------------------------------------
// Inner JSON text.

SessionState sampleSession(std::string id, std::string peer, std::int64_t device) {
  // Only the ID, peer, device, root key (32 bytes of 7), send count and one skipped key are set;
  // every other field keeps its default, which the golden text shows as empty strings, zeros and
  // false.
  SessionState s;
  s.SessionID = std::move(id);
  s.PeerUID = std::move(peer);
  s.PeerDevice = device;
  s.RootKey = Bytes(32, 7);
  s.SendCount = 3;
  s.Skipped = {{bytesOf("peerkey"), 1, Bytes(32, 9)}};
  return s;
}

// Built for edge values: a negative device, a registration ID of 4294967295, OTK IDs given out of
// numeric order, non-ASCII bodies, a file message with every attachment field set, and a chat with
// no messages at all.
Vault sampleVault() {
  Vault v;
  v.Server = "https://example.test/";
  v.Login = "alice";
  v.UID = "u_alice";
  v.Token = "tok";
  v.Device = -5;
  // In the golden text these byte arrays appear as padded base64 containing '+' and '/', while the
  // session fields appear unpadded, so both encodings are pinned.
  v.Keys = DeviceKeys{{1, 2, 3}, {0xff}, {0xfb, 0xff}, {0}, 4294967295, {0, 0, 0}, {1, 2, 3}, 7, {0xff}};
  v.OTKs = {{12345, {0xff}}, {7, {1, 2, 3}}};
  v.putSession(sampleSession("s_1", "u_bob", 0));
  Message minimal{.Seq = 1, .Mine = true, .Kind = "text", .Body = "привет", .CreatedAt = 1700000000000};
  Message file{.Seq = 2, .Kind = "file", .AttachID = "a1", .AttachKey = {0xfb, 0xff}, .AttachIV = {0, 0, 0},
               .Name = "отчёт.pdf", .Mime = "application/pdf", .Size = 1024, .CreatedAt = 1700000000500,
               .ExpiresAt = 1700086400500, .Deleted = true};
  v.Chats["c1"] = Chat{"c1", "u_bob", "bob", {minimal, file}, 1, 86400, 1700000000500};
  v.Chats["c2"] = Chat{.Conv = "c2", .PeerUID = "u_carol"};
  return v;
}

// The golden text fixes member order and shows which members are omitted. The OTK map is written
// with "7" before "12345", that is, in numeric order. The chat without messages writes messages as
// null. The text message omits every attachment member. sync_cursor is absent from the full text,
// whose cursor is 0, but present as 42 in the second one.
TEST(VaultJSON, GoldenTextAndRoundTrip) {
  std::string session =
      R"({"session_id":"s_1","peer_uid":"u_bob","peer_device":0,"peer_identity_key":"","local_identity_priv":"",)"
      R"("dh_self_priv":"","dh_self_pub":"","dh_peer_pub":"","root_key":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc",)"
      R"("send_chain":"","recv_chain":"","send_count":3,"recv_count":0,"prev_send_count":0,)"
      R"("skipped":[{"dh_pub":"cGVlcmtleQ","n":1,"key":"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk"}],)"
      R"("created_at":0,"is_initiator":false})";
  std::string full =
      R"({"server":"https://example.test/","login":"alice","uid":"u_alice","token":"tok","device_id":-5,)"
      R"("keys":{"IdentityPriv":"AQID","IdentityPub":"/w==","SigningPriv":"+/8=","SigningPub":"AA==",)"
      R"("RegistrationID":4294967295,"SignedPreKeyPriv":"AAAA","SignedPreKeyPub":"AQID","SignedPreKeyID":7,)"
      R"("SignedPreKeySig":"/w=="},"otk":{"7":"AQID","12345":"/w=="},"sessions":{"s_1":)" +
      session +
      R"(},"by_peer":{"u_bob/0":"s_1"},"chats":{"c1":{"conv":"c1","peer_uid":"u_bob","peer_login":"bob",)"
      R"("messages":[{"seq":1,"mine":true,"kind":"text","body":"привет","created_at":1700000000000},)"
      R"({"seq":2,"mine":false,"kind":"file","body":"","attach_id":"a1","attach_key":"+/8=","attach_iv":"AAAA",)"
      R"("name":"отчёт.pdf","mime":"application/pdf","size":1024,"created_at":1700000000500,)"
      R"("expires_at":1700086400500,"deleted":true}],"unread":1,"ttl_sec":86400,"updated_at":1700000000500},)"
      R"("c2":{"conv":"c2","peer_uid":"u_carol","peer_login":"","messages":null,"unread":0,"ttl_sec":0,)"
      R"("updated_at":0}}})";
  Vault cursorOnly;
  cursorOnly.SyncCursor = 42;
  std::string empty =
      R"({"server":"","login":"","uid":"","token":"","device_id":0,"keys":null,"otk":{},"sessions":{},)"
      R"("by_peer":{},"chats":{},"sync_cursor":42})";

  // Each pair is checked both ways: serialising must match the text byte for byte, and parsing
  // that text back must equal the original Vault.
  for (const auto& [vault, text] : {std::pair{sampleVault(), full}, std::pair{cursorOnly, empty}}) {
    EXPECT_EQ(vaultToJSON(vault), text);
    auto back = vaultFromJSON(text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_TRUE(*back == vault);
  }
}

// The sender of a message and a chat's key-change time are newer members:
// written only when set (so the text above stays as older builds wrote it),
// read back when present.
TEST(VaultJSON, SenderAndKeyChangeRoundTrip) {
  // Also pins where the newer members go: sender right after created_at, and key_changed_at right
  // after updated_at.
  Vault v;
  v.Chats["c"] = Chat{.Conv = "c", .Messages = {Message{.Seq = 4, .Kind = "text", .Sender = "u_me"}},
                      .KeyChangedAt = 1700000000123};
  std::string text = vaultToJSON(v);
  EXPECT_NE(text.find(R"("created_at":0,"sender":"u_me"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("updated_at":0,"key_changed_at":1700000000123})"), std::string::npos) << text;
  auto back = vaultFromJSON(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == v);
}

TEST(VaultJSON, TextsAreEscapedAndInvalidUTF8Replaced) {
  const std::string_view fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, quoted;
  } cases[] = {
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\t\r\b\f\x01\x1f\x7f", "\"\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\""},
      {"ёж 😀 €", "\"ёж 😀 €\""},
      {"a\xff", "\"a" + std::string(fffd) + "\""},
      {"\xd0", "\"" + std::string(fffd) + "\""},                          // cut after the lead byte
      {"\xe2\x82x", "\"" + std::string(fffd) + "x\""},                    // a cut 3-byte form is one mark
      {"\xed\xa0\x80", "\"" + std::string(fffd) + std::string(fffd) + std::string(fffd) + "\""},  // surrogate
      {"\xc0\xaf", "\"" + std::string(fffd) + std::string(fffd) + "\""},  // overlong
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    Vault v;
    v.Login = c.in;
    std::string text = vaultToJSON(v);
    EXPECT_NE(text.find("\"login\":" + c.quoted + ","), std::string::npos) << text;
    // The replaced text must still parse, so a vault holding bad UTF-8 never becomes unreadable
    // after a save.
    EXPECT_TRUE(vaultFromJSON(text)) << text;
  }
}

// Nulls in place of collections or keys, unknown members and null scalars all read as an empty
// vault. The second list covers wrong types, a non-integral device, a cursor of 2^64-1 beyond
// int64, a non-numeric OTK ID, values outside the standard base64 alphabet and wrong container
// kinds. Each one fails whole with the same Damaged error and never yields a partial vault.
TEST(VaultJSON, LenientAndCorruptedInnerTexts) {
  for (std::string_view ok : {R"({})", R"({"otk":null,"sessions":null,"by_peer":null,"chats":null,"keys":null})",
                              R"({"login":null,"device_id":null,"extra":[1,2]})",
                              R"({"chats":{"c":{"messages":null}},"sync_cursor":0})"}) {
    auto v = vaultFromJSON(ok);
    ASSERT_TRUE(v) << ok;
    EXPECT_EQ(v->SyncCursor, 0);
    EXPECT_TRUE(v->OTKs.empty() && v->Sessions.empty() && v->ByPeer.empty());
    EXPECT_FALSE(v->Keys);
  }
  for (std::string_view bad :
       {"", "[]", "nul", R"({"login":5})", R"({"device_id":"2"})", R"({"device_id":1.5})",
        R"({"sync_cursor":18446744073709551615})", R"({"otk":{"x":"AQID"}})", R"({"otk":{"7":"AQ_D"}})",
        R"({"otk":[]})", R"({"keys":{"IdentityPub":"not base64"}})", R"({"chats":{"c":{"messages":{}}}})",
        R"({"chats":{"c":{"messages":[{"mine":"yes"}]}}})", R"({"by_peer":{"u/1":2}})",
        R"({"sessions":{"s":{"send_count":"1"}}})"}) {
    auto v = vaultFromJSON(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().text, "файл состояния повреждён") << bad;
    EXPECT_EQ(v.error().kind, ErrorKind::Damaged) << bad;
  }
}

// ---------------------------------------------------------------------------
// The file.

TEST_F(StoreTest, OpenErrors) {
  // Damage that decryption cannot tell from a wrong key reads as a wrong password: a flipped bit,
  // data too short, or data missing. Damage to the header or to the decrypted inner text reads as
  // a damaged file. The iteration cases bracket the accepted range: 0 and 999 below it, 10000001
  // above it, while 1000 opens.
  struct Case {
    const char* name;
    std::function<std::string()> file;
    std::string error;
  } cases[] = {
      {"wrong password", [] { return sealedFile("{}", bytesOf("0123456789abcdef"), kFastIterations, "другой").dump(); },
       "неверный пароль"},
      {"altered data",
       [] {
         auto f = sealedFile("{}");
         auto data = fromStdB64(f["data"].get<std::string>()).value();
         // Flipping one bit at offset 20 of the sealed bytes makes the sealed data fail
         // authentication.
         data[20] ^= 1;
         f["data"] = stdB64(data);
         return f.dump();
       },
       "неверный пароль"},
      {"short data", [] { auto f = sealedFile("{}"); f["data"] = stdB64(Bytes(28, 1)); return f.dump(); },
       "неверный пароль"},
      {"no data", [] { auto f = sealedFile("{}"); f.erase("data"); return f.dump(); }, "неверный пароль"},
      {"not json", [] { return std::string("garbage"); }, "файл состояния повреждён"},
      {"empty file", [] { return std::string(); }, "файл состояния повреждён"},
      {"iter as text", [] { auto f = sealedFile("{}"); f["iter"] = "1000"; return f.dump(); },
       "файл состояния повреждён"},
      {"iter zero", [] { auto f = sealedFile("{}"); f["iter"] = 0; return f.dump(); }, "файл состояния повреждён"},
      {"iter below the floor", [] { auto f = sealedFile("{}"); f["iter"] = 999; return f.dump(); },
       "файл состояния повреждён"},
      {"iter that would stall opening", [] { auto f = sealedFile("{}"); f["iter"] = 10000001; return f.dump(); },
       "файл состояния повреждён"},
      {"v as text", [] { auto f = sealedFile("{}"); f["v"] = "1"; return f.dump(); }, "файл состояния повреждён"},
      {"nonce not base64", [] { auto f = sealedFile("{}"); f["nonce"] = "!!"; return f.dump(); },
       "файл состояния повреждён"},
      {"inner not a vault", [] { return sealedFile("[1]").dump(); }, "файл состояния повреждён"},
      {"inner not json", [] { return sealedFile("{\"login\":").dump(); }, "файл состояния повреждён"},
  };
  // A file that opens to nothing is taken for a wrong password.
  const std::map<std::string, ErrorKind> kindOf = {{"неверный пароль", ErrorKind::Auth},
                                                   {"файл состояния повреждён", ErrorKind::Damaged}};
  // After every refused open the file must be byte-identical and no .tmp may exist, so a failed
  // open never rewrites anything.
  for (const auto& c : cases) {
    const std::string before = c.file();
    writeText(path, before);
    auto store = OpenVault(path, kPassword);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().text, c.error) << c.name;
    EXPECT_EQ(store.error().kind, kindOf.at(c.error)) << c.name;
    EXPECT_EQ(readText(path), before) << c.name;
    EXPECT_FALSE(fs::exists(path + ".tmp")) << c.name;
  }

  // A missing file is an Io error whose text carries both the system's ENOENT message and the
  // path.
  fs::remove(path);
  auto missing = OpenVault(path, kPassword);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find(std::strerror(ENOENT)), std::string::npos) << missing.error().text;
  EXPECT_NE(missing.error().text.find(path), std::string::npos);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

// Shows what opening tolerates: v absent or any number, nonce absent or base64 text, and extra
// members. Only the types of these members are checked, as the "v as text" case above shows.
TEST_F(StoreTest, OuterRecordVariantsOpen) {
  std::function<void(ordered_json&)> variants[] = {
      [](ordered_json&) {},
      [](ordered_json& f) { f.erase("v"); },
      [](ordered_json& f) { f["v"] = 7; },
      [](ordered_json& f) { f.erase("nonce"); },
      [](ordered_json& f) { f["nonce"] = "AAECAwQFBgcICQoL"; },
      [](ordered_json& f) { f["later"] = {{"x", 1}}; },
  };
  for (const auto& change : variants) {
    auto f = sealedFile(R"({"login":"alice"})");
    change(f);
    writeText(path, f.dump());
    EXPECT_EQ(reopen().Login, "alice") << f.dump();
  }
}

// Pins the header: exactly these five members in this order, a 16-byte salt, the chosen count and
// a null nonce. The new vault also reopens equal to a default Vault.
TEST_F(StoreTest, NewVaultWritesTheDocumentedHeader) {
  auto store = create();
  ASSERT_TRUE(store);
  auto header = ordered_json::parse(readText(path));
  std::vector<std::string> members;
  for (const auto& [k, _] : header.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"v", "salt", "iter", "nonce", "data"}));
  EXPECT_EQ(header["v"], 1);
  EXPECT_EQ(header["iter"], kFastIterations);
  EXPECT_TRUE(header["nonce"].is_null());
  EXPECT_EQ(fromStdB64(header["salt"].get<std::string>()).value().size(), 16u);
  EXPECT_TRUE(reopen() == Vault{});

  // Fresh salts: two vaults under one password never share a key.
  fs::remove(path);
  create();
  // A second vault under the same password gets a different salt.
  EXPECT_NE(ordered_json::parse(readText(path))["salt"], header["salt"]);

  // The production count for vaults made without a choice.
  fs::remove(path);
  // Without an explicit count, NewVault uses kVaultIterations.
  ASSERT_TRUE(NewVault(path, kPassword));
  EXPECT_EQ(ordered_json::parse(readText(path))["iter"], kVaultIterations);
}

// Two saves of the same state produce different sealed data, and the older file still opens to the
// same vault, so a stale copy stays readable.
TEST_F(StoreTest, EverySaveHasAFreshNonceAndOpensEqual) {
  auto store = create();
  ASSERT_TRUE(store->Do([](Vault& v) {
    v = sampleVault();
    return Status{};
  }));
  ASSERT_TRUE(store->Save());
  std::string first = readText(path);
  ASSERT_TRUE(store->Save());
  std::string second = readText(path);
  EXPECT_NE(ordered_json::parse(first)["data"], ordered_json::parse(second)["data"]);
  EXPECT_TRUE(reopen() == sampleVault());
  writeText(path, first);
  EXPECT_TRUE(reopen() == sampleVault());
}

// Two links are planted before the save: a .tmp link to the victim, and the vault's own name
// turned into a link to it. The save must write through neither. The victim keeps its text and the
// vault becomes a regular file with mode 0600 that reopens with the change.
TEST_F(StoreTest, SaveGoesThroughAFreshFileAndFollowsNoLink) {
  auto store = create();
  // What another user could plant beside a vault in a shared folder: a
  // stale temporary name pointing elsewhere, and the vault's own name
  // turned into a link to a file of theirs.
  const std::string victim = path + ".victim";
  writeText(victim, "not the vault's");
  fs::create_symlink(victim, path + ".tmp");
  fs::remove(path);
  fs::create_symlink(victim, path);
  ASSERT_TRUE(store->Do([](Vault& v) {
    v.Login = "alice";
    return Status{};
  }));
  EXPECT_EQ(readText(victim), "not the vault's");
  EXPECT_FALSE(fs::is_symlink(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(reopen().Login, "alice");
  // Nothing of ours is left beside it.
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    // No entry in the folder may start with .zivra-, the prefix checked here for anything a save
    // left behind.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zivra-")) << entry.path();
  }
}

// A vault made elsewhere with another salt and 1000 iterations keeps both after a save, so saving
// does not move the file to fresh parameters.
TEST_F(StoreTest, ForeignIterationCountAndSaltAreKept) {
  auto f = sealedFile(R"({"login":"alice"})", bytesOf("another salt"), 1000);
  writeText(path, f.dump());
  auto store = OpenVault(path, kPassword);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Do([](Vault& v) {
    v.Token = "t";
    return Status{};
  }));
  auto written = ordered_json::parse(readText(path));
  EXPECT_EQ(written["iter"], 1000);
  EXPECT_EQ(written["salt"], f["salt"]);
  Vault back = reopen();
  EXPECT_EQ(back.Login, "alice");
  EXPECT_EQ(back.Token, "t");
}

// An action that returns an error gets no save, and the file stays as it was. The change it made
// in memory remains, though: View sees it and the next Save writes it.
TEST_F(StoreTest, FailedActionWritesNothingButKeepsTheChange) {
  auto store = create();
  const std::string before = readText(path);
  auto st = store->Do([](Vault& v) {
    v.Login = "changed";
    return Status(fail("нет"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "нет");
  EXPECT_EQ(readText(path), before);
  store->View([](const Vault& v) { EXPECT_EQ(v.Login, "changed"); });
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(reopen().Login, "changed");
}

// The exception passes out of Do unchanged and nothing is written. The next Do must still get the
// lock, which proves the throw released it.
TEST_F(StoreTest, ThrowingActionReleasesTheLockAndWritesNothing) {
  auto store = create();
  const std::string before = readText(path);
  EXPECT_THROW(store->Do([](Vault& v) -> Status {
    v.Login = "half";
    throw Failure("boom");
  }),
               Failure);
  EXPECT_EQ(readText(path), before);
  // A lock left held would hang here.
  ASSERT_TRUE(store->Do([](Vault& v) {
    v.Token = "t";
    return Status{};
  }));
  EXPECT_EQ(reopen().Token, "t");
}

// While SaveBlocker holds the path, the save fails as Io with ".tmp" in its text and the file is
// untouched. The store stays usable: once unblocked, the next Do writes both the earlier change
// and the new one.
TEST_F(StoreTest, FailedSaveIsReportedAndTheStoreStaysOpen) {
  auto store = create();
  const std::string before = readText(path);
  std::optional<testing::SaveBlocker> blocked(std::in_place, path);
  auto st = store->Do([](Vault& v) {
    v.Login = "alice";
    return Status{};
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find(".tmp"), std::string::npos) << st.error().text;
  EXPECT_EQ(st.error().kind, ErrorKind::Io);
  blocked.reset();
  EXPECT_EQ(readText(path), before);

  ASSERT_TRUE(store->Do([](Vault& v) {
    v.Token = "t";
    return Status{};
  }));
  Vault back = reopen();
  EXPECT_EQ(back.Login, "alice");
  EXPECT_EQ(back.Token, "t");
}

// Eight threads make 25 changes each, with Views in between. The reopened file must show a cursor
// of 8 × 25 = 200 and 25 messages in each thread's chat, so no concurrent change is lost from what
// ends up on disk.
TEST_F(StoreTest, ConcurrentChangesAreAllSaved) {
  auto store = create();
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(store->Do([&](Vault& v) {
          ++v.SyncCursor;
          v.Chats["c" + itoa(t)].Messages.push_back(Message{.Seq = i});
          return Status{};
        }));
        store->View([](const Vault& v) { EXPECT_GT(v.SyncCursor, 0); });
      }
    });
  }
  for (auto& t : threads) t.join();
  Vault back = reopen();
  EXPECT_EQ(back.SyncCursor, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(back.Chats["c" + itoa(t)].Messages.size(), size_t(kEach));
}

// ---------------------------------------------------------------------------
// One vault, one process.

// Another process that opens the vault and keeps it open until killed. The
// test process must hold nothing of the vault when it starts: a forked child
// shares its parent's locks.
class VaultHolder {
 public:
  // The child reports over a pipe whether it could open the vault ('o' or 'x'), then sleeps until
  // killed. The parent waits at most 60000 ms; on a time-out or a closed pipe, opened_ stays
  // false.
  explicit VaultHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      auto own = OpenVault(path, kPassword);
      const char answer = own ? 'o' : 'x';
      if (write(ready[1], &answer, 1) != 1) _exit(3);
      for (;;) pause();
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char answer = 0;
    if (poll(&p, 1, 60000) == 1 && read(ready[0], &answer, 1) == 1) opened_ = answer == 'o';
    close(ready[0]);
  }
  ~VaultHolder() { kill(); }
  bool opened() const { return opened_; }
  // Safe to call twice: pid_ is reset to -1 after the child is reaped, so the destructor does
  // nothing after an explicit kill.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool opened_ = false;
};

// Whether a process of another program can take the vault's lock now.
bool lockIsFree(const std::string& vault) {
  // An outside flock -n on the lock file exits 0 only if it can take the lock at once. A failure
  // to run it counts as not free.
  auto code = platform::runAndWait("flock", {"-n", vaultLockPath(vault), "true"}, platform::ChildStreams::Null);
  return code && *code == 0;
}

// The store from create() is dropped at once so this process holds no lock when it forks. The
// three refused attempts include a path spelled through "." and a NewVault over the held file.
// They show the lock follows the file, not the spelling, and a refusal leaves no .tmp behind. Once
// the holder dies, the kernel releases its lock even though the lock file remains.
TEST_F(StoreTest, AVaultAnotherProcessHoldsIsRefusedUntilThatProcessDies) {
  create();  // and dropped at once
  const std::string before = readText(path);
  VaultHolder holder(path);
  ASSERT_TRUE(holder.opened());
  const std::string otherSpelling = (dir / "." / "state.bin").string();
  for (auto attempt : {OpenVault(path, kPassword), OpenVault(otherSpelling, kPassword),
                       NewVault(path, kPassword, kFastIterations)}) {
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().text, kVaultHeldText);
    EXPECT_EQ(attempt.error().kind, ErrorKind::Conflict);
  }
  EXPECT_EQ(readText(path), before);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  holder.kill();  // its lock file stays behind, its lock does not
  EXPECT_TRUE(fs::exists(vaultLockPath(path)));
  auto reopened = OpenVault(path, kPassword);
  EXPECT_TRUE(reopened) << reopened.error().text;
}

// The Bridge opens a new Store over a vault it has open (a second unlock, a
// quick sign-in after a sign-in): those share the lock, which goes with the
// last of them.
TEST_F(StoreTest, StoresOfOneProcessShareTheLockUntilTheLastGoes) {
  // Three stores, one opened through another spelling of the path, hold one shared lock. Dropping
  // the first two keeps it held; only dropping the third frees it.
  auto first = create();
  auto second = OpenVault(path, kPassword);
  ASSERT_TRUE(second) << second.error().text;
  auto third = OpenVault((dir / "." / "state.bin").string(), kPassword);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_FALSE(lockIsFree(path));
  first.reset();
  second->reset();
  EXPECT_FALSE(lockIsFree(path));
  third->reset();
  EXPECT_TRUE(lockIsFree(path));
}

// A full disk: every save fails with words the user understands, the failure
// is told once however often it is retried, and the first save that works
// again is told too and brings the file up to memory.
TEST(StoreSaveState, AFullDiskIsToldOnceAndHealsWhenSpaceReturns) {
  // A 256 KiB tmpfs is mounted for the test, which is skipped when mounting is not permitted.
  testing::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string path = disk.file("state.bin");
  auto store = NewVault(path, kPassword, kFastIterations);
  ASSERT_TRUE(store) << store.error().text;
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> told;
  (*store)->setOnSaveState([&](bool ok, const std::string& reason) {
    std::lock_guard lock(mu);
    told.emplace_back(ok, reason);
  });

  // Once the disk is full, each Do sets a 64 KiB login and fails with the disk-full text. The
  // callback still hears of the failure once, not three times. Flush fails too, unsaved stays true
  // and no .tmp is left.
  disk.fill();
  for (std::int64_t n = 1; n <= 3; ++n) {
    // Large enough that its journal record needs room the disk lacks.
    auto st = (*store)->Do([n](Vault& v) {
      v.Login = std::string(64 * 1024, 'a');
      v.SyncCursor = n;
      return Status{};
    });
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("нет места на диске"), std::string::npos) << st.error().text;
  }
  EXPECT_FALSE((*store)->Flush());
  EXPECT_TRUE((*store)->unsaved());
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].first);
    EXPECT_NE(told[0].second.find("нет места на диске"), std::string::npos) << told[0].second;
  }

  // After space returns, one Flush writes what memory holds, reports (true, "") as the second and
  // last notice, and the reopened file has cursor 3, the last failed change.
  disk.drain();
  ASSERT_TRUE((*store)->Flush());
  EXPECT_FALSE((*store)->unsaved());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], std::make_pair(true, std::string()));
  }
  store->reset();
  auto back = OpenVault(path, kPassword);
  ASSERT_TRUE(back) << back.error().text;
  (*back)->View([](const Vault& v) { EXPECT_EQ(v.SyncCursor, 3); });
}

// A process killed at any moment of a save leaves a vault that opens with its
// password and holds one complete state: the one before or after a save.
TEST_F(StoreTest, KillDuringSaveLeavesOldOrNewVault) {
  // Sixty rounds each fork a child that saves in a loop and is killed after a random delay; the
  // fixed seed makes the delays repeat from run to run.
  auto store = create();
  ASSERT_TRUE(store->Do([](Vault& v) {
    v.Login = "n0";
    return Status{};
  }));
  std::mt19937 rng(20240501);
  std::int64_t lastCursor = 0;
  for (int round = 0; round < 60; ++round) {
    // The kill is timed from the child's first finished save, so neither a
    // slow key derivation nor a slow first save on a loaded machine can eat
    // the whole delay; later saves are still cut at random moments.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto own = OpenVault(path, kPassword);
      if (!own) _exit(2);
      for (int saves = 0;; ++saves) {
        // saves is 1 at the top of the second pass, so the parent hears only after one save has
        // completed.
        if (saves == 1) {  // the first save is done
          if (write(ready[1], "r", 1) != 1) _exit(3);
          close(ready[1]);
        }
        (void)(*own)->Do([](Vault& v) {
          ++v.SyncCursor;
          v.Login = "n" + itoa(v.SyncCursor);
          // Sizes that change from save to save, so a torn file cannot pass
          // for a whole one.
          v.Chats["ballast"].Messages.items().resize(200 + (v.SyncCursor * 37) % 1500,
                                             Message{.Kind = "text", .Body = std::string(60, 'x')});
          return Status{};
        });
      }
    }
    close(ready[1]);
    char got = 0;
    const bool childReady = read(ready[0], &got, 1) == 1;
    close(ready[0]);
    // The kill lands 1 to 16 ms after the first save finished. A child that never signalled is
    // killed at once, and the assertion below fails the round.
    if (childReady) usleep(1000 + rng() % 15000);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(childReady && WIFSIGNALED(status)) << "the child could not open the vault or save it";

    auto opened = OpenVault(path, kPassword);
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().text;
    (*opened)->View([&](const Vault& v) {
      // Login is rewritten together with the cursor in each save, so a file mixing two states
      // would break the match. Each child starts from the last file, so the cursor may never go
      // back across rounds.
      EXPECT_EQ(v.Login, "n" + itoa(v.SyncCursor)) << "round " << round;
      EXPECT_GE(v.SyncCursor, lastCursor);
      lastCursor = v.SyncCursor;
    });
  }
  EXPECT_GT(lastCursor, 0) << "no save finished before a kill";
}

// ---------------------------------------------------------------------------
// The session book and the small helpers.

TEST(SessionBook, FindsTheCurrentSessionOfAPeerDevice) {
  // No entry, an entry naming a missing session, and an empty session ID even when Sessions has
  // one under "" all give nothing. putSession points the peer device at the session stored last
  // and keeps the older one in Sessions. The lookup needs the exact UID: a prefix of it finds
  // nothing.
  Vault v;
  EXPECT_FALSE(v.sessionForPeer("u_bob", 1));
  v.ByPeer["u_bob/1"] = "s_gone";
  EXPECT_FALSE(v.sessionForPeer("u_bob", 1));
  v.ByPeer["u_bob/1"] = "";
  v.Sessions[""] = sampleSession("", "u_bob", 1);
  EXPECT_FALSE(v.sessionForPeer("u_bob", 1));

  v.putSession(sampleSession("s_first", "u_bob", 1));
  v.putSession(sampleSession("s_second", "u_bob", 1));
  ASSERT_TRUE(v.sessionForPeer("u_bob", 1));
  EXPECT_EQ(v.sessionForPeer("u_bob", 1)->SessionID, "s_second");
  EXPECT_TRUE(v.Sessions.contains("s_first"));
  EXPECT_FALSE(v.sessionForPeer("u_bob", 2));
  EXPECT_FALSE(v.sessionForPeer("u_bo", 1));

  // A newer state of the same session replaces the older one.
  auto later = sampleSession("s_second", "u_bob", 1);
  later.SendCount = 99;
  v.putSession(later);
  EXPECT_EQ(v.sessionForPeer("u_bob", 1)->SendCount, 99);

  auto byPeerBefore = v.ByPeer;
  // A session with an empty peer UID is stored but leaves ByPeer unchanged.
  v.putSession(sampleSession("s_anon", "", 4));
  EXPECT_TRUE(v.Sessions.contains("s_anon"));
  EXPECT_EQ(v.ByPeer, byPeerBefore);

  // Devices 0 and -5 each get their own key, written with the sign, and the lookup survives a JSON
  // round trip.
  for (std::int64_t device : {0, -5}) {
    v.putSession(sampleSession("s_dev" + itoa(device), "u_carol", device));
    ASSERT_TRUE(v.sessionForPeer("u_carol", device)) << device;
    EXPECT_EQ(v.sessionForPeer("u_carol", device)->SessionID, "s_dev" + itoa(device));
  }
  EXPECT_EQ(v.ByPeer.at("u_carol/0"), "s_dev0");
  EXPECT_EQ(v.ByPeer.at("u_carol/-5"), "s_dev-5");

  auto back = vaultFromJSON(vaultToJSON(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessionForPeer("u_carol", -5), v.sessionForPeer("u_carol", -5));
}

TEST(SessionBook, BoundsWhatPeersCanLeaveBehind) {
  Vault v;
  v.putSession(sampleSession("s_carol", "u_carol", 1));
  // Out of creation order on purpose: age is the creation time, not the order of arrival.
  for (std::int64_t at : {3, 1, 2, 5, 4, 6}) {
    auto s = sampleSession("s_bob" + itoa(at), "u_bob", 1);
    s.CreatedAt = at;
    v.putSession(s);
  }
  std::set<std::string> ids;
  for (const auto& [id, s] : v.Sessions) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"s_carol", "s_bob3", "s_bob4", "s_bob5", "s_bob6"}));
  EXPECT_EQ(v.ByPeer.at("u_bob/1"), "s_bob6");  // the last one stored stays current

  // Dropping the current session removes its ByPeer entry. Dropping another one leaves other
  // peers' entries alone.
  v.dropSession("s_bob6");
  EXPECT_FALSE(v.ByPeer.contains("u_bob/1"));
  v.dropSession("s_bob3");
  EXPECT_EQ(v.ByPeer.at("u_carol/1"), "s_carol");

  // Skipped keys past the vault's bound: the oldest session's oldest keys go
  // first, the session just stored loses keys only when nothing else is left.
  Vault w;
  auto withKeys = [](std::string id, std::int64_t createdAt, std::size_t n) {
    auto s = sampleSession(std::move(id), "u_p" + itoa(createdAt), 1);
    s.CreatedAt = createdAt;
    s.Skipped.clear();
    for (std::size_t i = 0; i < n; ++i) s.Skipped.push_back({bytesOf("k"), static_cast<std::int64_t>(i), bytesOf("m")});
    return s;
  };
  // Three sessions with 900 skipped keys each make 2700. The oldest (created at 10) loses its 700
  // lowest keys, so it keeps 200 starting at N = 700, which leaves 2000 in all.
  w.putSession(withKeys("s_new", 30, 900));
  w.putSession(withKeys("s_old", 10, 900));
  w.putSession(withKeys("s_mid", 20, 900));  // 2,700 in all
  EXPECT_EQ(w.Sessions.at("s_old").Skipped.size(), 200u);
  EXPECT_EQ(w.Sessions.at("s_old").Skipped.front().N, 700);
  EXPECT_EQ(w.Sessions.at("s_mid").Skipped.size(), 900u);
  EXPECT_EQ(w.Sessions.at("s_new").Skipped.size(), 900u);
  // Adding 1000 more would make 3000, so 1000 keys go, oldest sessions first. s_old loses its 200
  // and s_mid loses 800, keeping 100. s_new and the just-stored s_huge keep all of theirs, and the
  // total is again 2000.
  w.putSession(withKeys("s_huge", 40, 1000));
  EXPECT_EQ(w.Sessions.at("s_old").Skipped.size(), 0u);
  EXPECT_EQ(w.Sessions.at("s_mid").Skipped.size(), 100u);
  EXPECT_EQ(w.Sessions.at("s_new").Skipped.size(), 900u);
  EXPECT_EQ(w.Sessions.at("s_huge").Skipped.size(), 1000u);
}

// takeOTK returns a key and removes it. A second take of the same ID, or of an unknown one,
// returns nothing and leaves the other keys alone.
TEST(SessionBook, OneTimeKeysAreTakenOnce) {
  Vault v;
  v.OTKs = {{7, {1}}, {12345, {2}}};
  EXPECT_EQ(v.takeOTK(12345), Bytes{2});
  EXPECT_FALSE(v.takeOTK(12345));
  EXPECT_FALSE(v.takeOTK(8));
  EXPECT_EQ(v.OTKs, (std::map<std::int64_t, Bytes>{{7, {1}}}));
}

// peerKey writes INT64_MIN in full. A session ID is "s_" plus 12 characters from the URL-safe
// base64 alphabet, 14 in all. nowMs is in milliseconds, above 1.7e12.
TEST(SessionBook, KeysAndIdentifiers) {
  EXPECT_EQ(peerKey("u_1", 0), "u_1/0");
  EXPECT_EQ(peerKey("u_1", -5), "u_1/-5");
  EXPECT_EQ(peerKey("u_1", INT64_MIN), "u_1/-9223372036854775808");
  EXPECT_EQ(itoa(INT64_MAX), "9223372036854775807");

  std::string a = newSessionID(), b = newSessionID();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 14u) << id;
    EXPECT_EQ(id.substr(0, 2), "s_");
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 2),
              std::string::npos)
        << id;
  }
  EXPECT_GT(nowMs(), 1700000000000);
}

// ---- What the vault remembers of key lists ----

DeviceIdentity device(std::int64_t id, std::uint8_t identity) {
  // Both keys are 32 bytes filled with identity and identity + 100, so devices built with
  // different identity values never share a key.
  return {id, Bytes(32, identity), Bytes(32, static_cast<std::uint8_t>(identity + 100))};
}

// A vault with one chat with bob holding a message at seq 7, and one with carol.
Vault twoChats(bool bobVerified) {
  Vault v;
  v.Chats["c_bob"] = Chat{.Conv = "c_bob", .PeerUID = "u_bob", .PeerLogin = "bob",
                          .Messages = {Message{.Seq = 7, .Kind = "text", .Body = "hi"}},
                          .Unread = 1, .UpdatedAt = 500, .Verified = bobVerified};
  v.Chats["c_carol"] = Chat{.Conv = "c_carol", .PeerUID = "u_carol"};
  return v;
}

// The first note only records the digest, even on a verified chat. A same-list note changes
// nothing at all. Any other list appends a security message that reuses the last message's seq
// (7), with the note's time as its CreatedAt. It sets KeyChanged and KeyChangedAt, clears
// Verified, and pauses sending only if the chat was verified. Carol's chat stays untouched.
TEST(KeyNotes, PeerKeyListsAreRecordedAndChangesNoticed) {
  const std::string first = keyDigest({device(1, 1)});
  struct Case {
    const char* name;
    std::vector<DeviceIdentity> next;  // what the second look sees
    bool verified;
    bool noticed;
  };
  const Case cases[] = {
      {"same list", {device(1, 1)}, true, false},
      {"identity key swapped", {device(1, 9)}, false, true},
      {"device added", {device(1, 1), device(2, 2)}, false, true},
      {"device removed", {}, false, true},
      {"verified and changed", {device(1, 9)}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v = twoChats(c.verified);
    // The first look only records, whatever the chat's mark.
    EXPECT_TRUE(v.notePeerKeys("u_bob", first, 100).empty());
    const Vault recorded = v;
    EXPECT_EQ(recorded.Chats.at("c_bob").PeerKeys, first);
    EXPECT_EQ(recorded.Chats.at("c_bob").Messages.size(), 1u);

    auto changed = v.notePeerKeys("u_bob", keyDigest(c.next), 200);
    const Chat& bob = v.Chats.at("c_bob");
    EXPECT_TRUE(v.Chats.at("c_carol") == recorded.Chats.at("c_carol"));
    if (!c.noticed) {
      EXPECT_TRUE(changed.empty());
      EXPECT_TRUE(v == recorded);
      continue;
    }
    EXPECT_EQ(changed, std::vector<std::string>{"c_bob"});
    ASSERT_EQ(bob.Messages.size(), 2u);
    EXPECT_EQ(bob.Messages[1], (Message{.Seq = 7, .Kind = "security",
                                        .Body = "Код безопасности с bob изменился", .CreatedAt = 200}));
    EXPECT_TRUE(bob.KeyChanged);
    EXPECT_EQ(bob.KeyChangedAt, 200);
    // Nobody wrote it: the chat's unread count and time stay.
    EXPECT_EQ(bob.Unread, 1);
    EXPECT_EQ(bob.UpdatedAt, 500);
    EXPECT_FALSE(bob.Verified);
    EXPECT_EQ(bob.SendPaused, c.verified);
  }
}

// Own device IDs are stored sorted, and the first note or the same set in another order changes
// nothing. A new device changes every chat that has a peer, and a chat with no login is named by
// the peer's UID. A verified chat is paused and OwnDeviceAt takes the note's time, while a chat
// without a peer gets no message.
TEST(KeyNotes, OwnDevicesAreRecordedAndANewOneIsTold) {
  Vault v = twoChats(/*bobVerified=*/true);
  v.Chats["c_bare"] = Chat{.Conv = "c_bare"};  // no peer: nowhere to say it
  auto first = v.noteOwnDevices({device(5, 5), device(2, 2)}, 100);
  EXPECT_TRUE(first.changed.empty());
  EXPECT_FALSE(first.newDevice);
  EXPECT_EQ(v.OwnDevices, (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(v.OwnDeviceAt, 0);

  auto same = v.noteOwnDevices({device(2, 2), device(5, 5)}, 150);
  EXPECT_TRUE(same.changed.empty());
  EXPECT_FALSE(same.newDevice);

  auto added = v.noteOwnDevices({device(2, 2), device(5, 5), device(3, 3)}, 200);
  EXPECT_EQ(added.changed, (std::vector<std::string>{"c_bob", "c_carol"}));
  EXPECT_TRUE(added.newDevice);
  EXPECT_EQ(v.OwnDevices, (std::vector<std::int64_t>{2, 3, 5}));
  EXPECT_EQ(v.OwnDeviceAt, 200);
  EXPECT_TRUE(v.Chats.at("c_bob").SendPaused);
  EXPECT_EQ(v.Chats.at("c_carol").Messages.back().Body, "Код безопасности с u_carol изменился");
  EXPECT_TRUE(v.Chats.at("c_bare").Messages.empty());

  // A key swapped on a known device is a change but no new device; a device
  // gone and back is no news either.
  auto swapped = v.noteOwnDevices({device(2, 2), device(5, 9)}, 300);
  EXPECT_EQ(swapped.changed.size(), 2u);
  EXPECT_FALSE(swapped.newDevice);
  EXPECT_FALSE(v.noteOwnDevices({device(2, 2), device(5, 9), device(3, 3)}, 400).newDevice);
  EXPECT_EQ(v.OwnDeviceAt, 200);
}

}  // namespace
}  // namespace zivra
