#include "vault/journal.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "crypto/crypto_prims.h"
#include "vault/store.h"
#include "vault/vault_json.h"
#include "temp_dir.h"

namespace zivra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kPassword = "пароль журнала";
constexpr int kFastIterations = 1000;

std::string readText(const fs::path& p) { return testing::fileText(p); }

void writeText(const fs::path& p, std::string_view text) { testing::writeFile(p, std::string(text)); }

SessionState session(const std::string& id, const std::string& peer, std::int64_t device, std::uint32_t n) {
  SessionState s;
  s.SessionID = id;
  s.PeerUID = peer;
  s.PeerDevice = device;
  s.RootKey = Bytes(32, static_cast<std::uint8_t>(n));
  s.SendCount = n;
  if (n % 3 == 0) s.Skipped = {{bytesOf("peerkey"), n, Bytes(32, 9)}};
  return s;
}

Message message(std::mt19937& rng, std::int64_t seq) {
  Message m;
  m.Seq = seq;
  m.Mine = rng() % 2;
  m.Kind = "text";
  m.Body = "сообщение " + itoa(static_cast<std::int64_t>(rng() % 100000));
  m.CreatedAt = 1700000000000 + seq;
  if (rng() % 5 == 0) m.ExpiresAt = m.CreatedAt + 60000;
  if (rng() % 4 == 0) m.ClientID = "c" + itoa(seq);
  return m;
}

// One change of the kinds the program makes: messages added, edited,
// removed, chats made and dropped, sessions stepped and dropped, keys taken,
// the cursor and the held envelopes moved on. With `touched`, it says where
// it changed messages as the program's callers do, leaving out at times
// what it may leave out (a chat only added to).
void randomChange(Vault& v, std::mt19937& rng, int step, Touched* touched = nullptr) {
  const std::string conv = "conv" + itoa(static_cast<std::int64_t>(rng() % 4));
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2: {
      Chat& c = v.Chats[conv];
      c.Conv = conv;
      c.PeerUID = "peer" + conv;
      const int n = 1 + static_cast<int>(rng() % 3);
      if (touched && rng() % 4 != 0) touched->chat(conv, c.Messages.size());
      for (int i = 0; i < n; ++i) c.Messages.push_back(message(rng, step * 10 + i));
      c.Unread += n;
      c.UpdatedAt = step;
      break;
    }
    case 3: {  // an edit or delete deep in the history
      auto it = v.Chats.find(conv);
      if (it == v.Chats.end() || it->second.Messages.empty()) break;
      auto& msgs = it->second.Messages;
      const std::size_t at = rng() % msgs.size();
      if (touched) touched->chat(conv, at);
      Message& m = msgs[at];
      m.Deleted = true;
      m.Body.clear();
      it->second.Unread = 0;
      break;
    }
    case 4: {  // expired messages go from the middle
      auto it = v.Chats.find(conv);
      if (it == v.Chats.end() || it->second.Messages.size() < 2) break;
      auto& msgs = it->second.Messages;
      const std::size_t at = rng() % msgs.size();
      if (touched) touched->chat(conv, at);
      msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    }
    case 5:
      if (rng() % 3 == 0) v.Chats.erase(conv);
      else v.Chats[conv].Verified = !v.Chats[conv].Verified;
      break;
    case 6: {
      const std::string id = "s_" + itoa(static_cast<std::int64_t>(rng() % 6));
      if (rng() % 4 == 0) {
        v.dropSession(id);
      } else {
        v.putSession(session(id, "peer" + conv, static_cast<std::int64_t>(rng() % 2), static_cast<std::uint32_t>(step)));
      }
      break;
    }
    case 7:
      if (rng() % 2 && !v.OTKs.empty()) v.takeOTK(v.OTKs.begin()->first);
      else v.OTKs[step] = Bytes(32, static_cast<std::uint8_t>(step));
      break;
    case 8:
      if (rng() % 2 && !v.Held.empty()) {
        v.Held.erase(v.Held.begin());
      } else {
        v.Held.push_back(HeldEnvelope{.ID = step, .Conv = conv, .Seq = step, .Sender = "x", .Kind = "text",
                                      .Content = "c" + itoa(step), .HeldAt = step});
      }
      break;
    default:
      v.SyncCursor += 1 + static_cast<std::int64_t>(rng() % 5);
      if (rng() % 5 == 0) v.Token = "token" + itoa(step);
      break;
  }
}

class JournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> create() {
    auto store = NewVault(path, kPassword, kFastIterations);
    EXPECT_TRUE(store) << (store ? "" : store.error().text);
    return store.value_or(nullptr);
  }
  // Opens the vault file with a journal of the given text, both copied
  // beside each other elsewhere so the live store is left alone.
  Result<Vault> openWith(const std::string& file, const std::string& journal) {
    const fs::path other = dir / "copy";
    fs::create_directories(other);
    const std::string at = (other / "state.bin").string();
    writeText(at, file);
    writeText(vaultJournalPath(at), journal);
    auto store = OpenVault(at, kPassword);
    if (!store) return std::unexpected(store.error());
    Vault v;
    (*store)->View([&](const Vault& in) { v = in; });
    return v;
  }
  Vault memory(Store& s) {
    Vault v;
    s.View([&](const Vault& in) { v = in; });
    return v;
  }

  TempDir tmp{"journaltest"};
  fs::path dir = tmp.path();
  std::string path = (dir / "state.bin").string();
  std::string journal = vaultJournalPath(path);
};

// Replaying the journal over the file gives exactly what memory held after
// each change, whether the change said what it touched or not, and a
// journal cut anywhere (a crash during an append) gives the state of the
// last whole record.
TEST_F(JournalTest, ReplayMatchesMemoryAfterRandomChangesAndEveryCut) {
  auto store = create();
  ASSERT_TRUE(store);
  std::mt19937 rng(7);
  // Between compactions: the file, and the journal's length after each
  // change with the memory state then.
  struct Segment {
    std::string file;
    std::vector<std::pair<std::size_t, Vault>> states;
    std::string journal;
  };
  std::vector<Segment> segments(1);
  segments[0].file = readText(path);
  segments[0].states.emplace_back(readText(journal).size(), memory(*store));
  for (int step = 1; step <= 400; ++step) {
    if (step % 3 == 0) {
      ASSERT_TRUE(store->Do([&](Vault& v) {
        randomChange(v, rng, step);
        return Status{};
      }));
    } else {
      // Some of these wait for a later change's record, as a poll's do.
      const Saving when = step % 5 == 1 ? Saving::Later : Saving::Now;
      ASSERT_TRUE(store->Do([&](Vault& v, Touched& touched) {
        randomChange(v, rng, step, &touched);
        return Status{};
      }, when));
      if (when == Saving::Later) continue;
    }
    if (const std::string file = readText(path); file != segments.back().file) {
      segments.emplace_back();
      segments.back().file = file;
    }
    segments.back().states.emplace_back(readText(journal).size(), memory(*store));
    segments.back().journal = readText(journal);
  }
  std::size_t records = 0;
  for (const Segment& seg : segments) {
    const auto& states = seg.states;
    records += states.size() - 1;
    for (std::size_t i = 0; i < states.size(); ++i) {
      const auto& [end, expected] = states[i];
      auto back = openWith(seg.file, seg.journal.substr(0, end));
      ASSERT_TRUE(back) << "cut at record " << i << ": " << back.error().text;
      ASSERT_TRUE(*back == expected) << "record " << i;
      if (i + 1 == states.size() || states[i + 1].first == end) continue;
      const std::size_t next = states[i + 1].first;
      // Cut inside the next record: in its frame header, in its sealed
      // bytes, one byte short; and a tail the system grew but never wrote.
      for (std::size_t cut : {end + 1, end + 11, (end + next) / 2, next - 1}) {
        auto torn = openWith(seg.file, seg.journal.substr(0, cut));
        ASSERT_TRUE(torn) << "cut at " << cut << ": " << torn.error().text;
        ASSERT_TRUE(*torn == expected) << "cut at " << cut;
      }
      auto zeros = openWith(seg.file, seg.journal.substr(0, end) + std::string(300, '\0'));
      ASSERT_TRUE(zeros && *zeros == expected) << "zeros after record " << i;
    }
  }
  // Most changes went to the journal, not into a rewritten file.
  EXPECT_GT(records, 300u);
}

// A store opened from the file holds the chats it has not looked at as
// their text. Changes that touch some chats and not others, declared or
// not, are recorded and replayed around them, and a clean end writes them
// back into the file as they were.
TEST_F(JournalTest, ChatsNotReadYetComeBackAfterChangesAndReopening) {
  auto store = create();
  ASSERT_TRUE(store);
  std::mt19937 rng(11);
  for (int step = 1; step <= 300; ++step) {
    if (step % 20 == 0) {
      const Vault expected = memory(*store);
      auto replayed = openWith(readText(path), readText(journal));
      ASSERT_TRUE(replayed) << replayed.error().text;
      ASSERT_TRUE(*replayed == expected) << "replayed at step " << step;
      store.reset();  // a clean end folds the journal into the file
      auto reopened = OpenVault(path, kPassword);
      ASSERT_TRUE(reopened) << reopened.error().text;
      store = *reopened;
      ASSERT_TRUE(memory(*store) == expected) << "reopened at step " << step;
      bool waiting = false;
      store->View([&](const Vault& v) {
        for (const auto& [conv, chat] : v.Chats) waiting = waiting || chat.Messages.text();
      });
      EXPECT_TRUE(waiting || expected.Chats.empty()) << "an open reads no chat's messages";
      continue;
    }
    if (step % 3 == 0) {
      ASSERT_TRUE(store->Do([&](Vault& v) {
        randomChange(v, rng, step);
        return Status{};
      }));
    } else {
      ASSERT_TRUE(store->Do([&](Vault& v, Touched& touched) {
        randomChange(v, rng, step, &touched);
        return Status{};
      }));
    }
  }
}

// Damage before the end is refused, and nothing on disk changes; damage in
// the last record is a torn append; a journal of another file is stale.
TEST_F(JournalTest, DamageStaleAndTornJournals) {
  auto store = create();
  const std::string file = readText(path);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(store->Do([n](Vault& v) {
      v.SyncCursor = n;
      return Status{};
    }));
  }
  const std::string whole = readText(journal);
  const std::size_t record = (whole.size() - kJournalHeaderSize) / 3;  // the records are of one size
  struct Case {
    const char* what;
    std::size_t at;     // byte flipped
    std::int64_t cursor;  // what opens; -1 for refused
  };
  const Case cases[] = {
      {"first record's length", kJournalHeaderSize + 1, -1},
      {"first record's checksum", kJournalHeaderSize + 9, -1},
      {"second record's sealed bytes", kJournalHeaderSize + record + 30, -1},
      {"last record's sealed bytes", whole.size() - 5, 2},
      {"the file's tag in the header", 6, 0},
  };
  for (const Case& c : cases) {
    std::string bad = whole;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x40);
    auto back = openWith(file, bad);
    if (c.cursor < 0) {
      ASSERT_FALSE(back) << c.what;
      EXPECT_EQ(back.error().kind, ErrorKind::Damaged) << c.what;
      EXPECT_NE(back.error().text.find("журнал"), std::string::npos) << back.error().text;
      EXPECT_EQ(readText(vaultJournalPath((dir / "copy" / "state.bin").string())), bad) << c.what;
    } else {
      ASSERT_TRUE(back) << c.what << ": " << back.error().text;
      EXPECT_EQ(back->SyncCursor, c.cursor) << c.what;
    }
  }

  // Whole records moved, repeated or left out do not open where they stand.
  const std::string head = whole.substr(0, kJournalHeaderSize);
  const auto rec = [&](std::size_t i) { return whole.substr(kJournalHeaderSize + record * i, record); };
  const std::pair<const char*, std::string> rearranged[] = {
      {"swapped", head + rec(1) + rec(0) + rec(2)},
      {"repeated", head + rec(0) + rec(0) + rec(2)},
      {"the middle one left out", head + rec(0) + rec(2)},
      {"the last one again at the end", whole + rec(2)},
  };
  for (const auto& [what, text] : rearranged) {
    auto back = openWith(file, text);
    ASSERT_FALSE(back) << what;
    EXPECT_EQ(back.error().kind, ErrorKind::Damaged) << what;
  }

  // The live store is still fine, and a wrong password is still the
  // password's error, not the journal's.
  store.reset();
  auto wrong = OpenVault(path, "не тот");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::Auth);
}

// The file alone, as any reader of it sees it, holds every change after a
// clean end, after a save, and whenever the journal grew past its share.
TEST_F(JournalTest, CompactionFoldsTheJournalIntoTheFile) {
  auto fileAlone = [&] {
    auto text = platform::readWholeFile(path);
    EXPECT_TRUE(text);
    auto f = readVaultFile(std::move(*text));
    EXPECT_TRUE(f);
    auto plain = aesOpen(deriveVaultKey(kPassword, f->salt, f->iter), f->data, {});
    EXPECT_TRUE(plain);
    auto v = vaultFromJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    EXPECT_TRUE(v);
    return v.value_or(Vault{});
  };

  auto store = create();
  ASSERT_TRUE(store->Do([](Vault& v) {
    v.Login = "alice";
    return Status{};
  }));
  EXPECT_EQ(fileAlone().Login, "");
  EXPECT_GT(readText(journal).size(), kJournalHeaderSize);
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(fileAlone().Login, "alice");
  EXPECT_EQ(readText(journal).size(), kJournalHeaderSize);

  // Growth: a chat gaining long messages one by one is folded in well
  // before its journal outgrows the floor several times over.
  std::size_t largest = 0;
  for (int n = 0; n < 120; ++n) {
    ASSERT_TRUE(store->Do([n](Vault& v) {
      v.Chats["c"].Messages.push_back(Message{.Seq = n, .Kind = "text", .Body = std::string(8000, 'x')});
      return Status{};
    }));
    largest = std::max(largest, readText(journal).size());
  }
  EXPECT_LE(largest, 256u * 1024);
  EXPECT_GE(fileAlone().Chats["c"].Messages.size(), 20u);

  ASSERT_TRUE(store->Do([](Vault& v) {
    v.Token = "last";
    return Status{};
  }));
  const Vault before = memory(*store);
  store.reset();  // a clean end
  EXPECT_TRUE(fileAlone() == before);
  EXPECT_EQ(readText(journal).size(), kJournalHeaderSize);
}

// A journal moved away or replaced under a running store is not written to
// blindly: the save rewrites the file, and a reopen has the change.
TEST_F(JournalTest, AJournalReplacedUnderTheStoreIsNotTrusted) {
  auto store = create();
  ASSERT_TRUE(store->Do([](Vault& v) {
    v.Login = "one";
    return Status{};
  }));
  fs::rename(journal, journal + ".moved");
  ASSERT_TRUE(store->Do([](Vault& v) {
    v.Token = "two";
    return Status{};
  }));
  auto back = OpenVault(path, kPassword);
  ASSERT_TRUE(back) << back.error().text;
  (*back)->View([](const Vault& v) {
    EXPECT_EQ(v.Login, "one");
    EXPECT_EQ(v.Token, "two");
  });
}

}  // namespace
}  // namespace zivra
