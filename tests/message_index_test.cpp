// A chat's message index against a plain walk of the same list, through
// changes made behind its back (messages removed, replaced, confirmed), and
// expiry that looks only at the chats with something due.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "messaging/sync.h"
#include "vault/store.h"

namespace zivra {
namespace {

// Builds a row received from a peer, with CreatedAt 1000+seq and body "m"+seq. An ExpiresAt of 0
// means it never expires, as walkEarliest treats it.
Message received(std::int64_t seq, std::string sender = "u_peer", std::string cid = {}, std::int64_t expires = 0) {
  Message m;
  m.Seq = seq;
  m.Kind = "text";
  m.Body = "m" + std::to_string(seq);
  m.Sender = std::move(sender);
  m.ClientID = std::move(cid);
  m.CreatedAt = 1000 + seq;
  m.ExpiresAt = expires;
  return m;
}

// Builds one of our own sends before it is confirmed, with Seq left at its default; the walks skip
// it because Mine is set.
Message ours(std::string cid, std::int64_t expires = 0) {
  Message m;
  m.Mine = true;
  m.Kind = "text";
  m.ClientID = std::move(cid);
  m.Unconfirmed = true;
  m.CreatedAt = 5000;
  m.ExpiresAt = expires;
  return m;
}

Message security(std::int64_t seq) {
  Message m;
  m.Seq = seq;
  m.Kind = std::string(kSecurityKind);
  m.CreatedAt = 7000 + seq;
  return m;
}

// What the index must answer, found by walking the list.
std::vector<std::size_t> walkSeq(const std::vector<Message>& list, std::int64_t seq) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].Mine && !isSecurityRow(list[i]) && list[i].Seq == seq) out.push_back(i);
  }
  return out;
}
// True when a row that is neither ours nor a security notice has this sender and client id; an
// empty cid never matches, even rows whose ClientID is empty.
bool walkClientID(const std::vector<Message>& list, const std::string& sender, const std::string& cid) {
  return std::any_of(list.begin(), list.end(), [&](const Message& m) {
    return !cid.empty() && !m.Mine && !isSecurityRow(m) && m.Sender == sender && m.ClientID == cid;
  });
}
// Returns the smallest nonzero ExpiresAt, or 0 when no row expires; expiries 0, 9000 and 8000 give
// 8000.
std::int64_t walkEarliest(const std::vector<Message>& list) {
  std::int64_t out = 0;
  for (const Message& m : list) {
    if (m.ExpiresAt != 0 && (out == 0 || m.ExpiresAt < out)) out = m.ExpiresAt;
  }
  return out;
}

TEST(MessageIndex, AnswersAsAWalkWouldThroughChangesItWasNotToldOf) {
  struct Step {
    const char* what;
    std::function<void(std::vector<Message>&)> change;
  };
  // Each step edits the list directly without telling the index, so the index has to notice on its
  // own; after every step each query is checked against the walk.
  const std::vector<Step> steps{
      {"first rows", [](auto& l) {
         // Seq 3 carries client id c3 and seq 4 expires at 9000; the others carry neither.
         for (int s = 1; s <= 5; ++s) l.push_back(received(s, "u_peer", s == 3 ? "c3" : "", s == 4 ? 9000 : 0));
       }},
      {"ours, then confirmed in place", [](auto& l) {
         l.push_back(ours("mine1", 8000));
         l.back().Seq = 6;
         l.back().Unconfirmed = false;
       }},
      {"a notice sharing seq 6", [](auto& l) { l.push_back(security(6)); }},
      {"one removed, one added: the same length", [](auto& l) {
         // One row goes and one comes, so the length stays 7 and watching the size alone would
         // miss the change.
         l.erase(l.begin() + 1);
         l.push_back(received(7, "u_self", "c3"));
       }},
      {"ours removed from the middle", [](auto& l) {
         std::erase_if(l, [](const Message& m) { return m.Mine; });
       }},
      {"cleared and the first row again", [](auto& l) {
         // Copied before clear, because front() refers to a row that clear destroys.
         const Message first = l.front();
         l.clear();
         l.push_back(first);
       }},
      {"the list replaced by another as long", [](auto& l) { l = {received(40, "u_peer", "c40", 100)}; }},
      {"many more rows", [](auto& l) {
         // s % 50 + 40 repeats seqs 40..89, so 41 and 91 both give 81 and one seq can sit at
         // several positions.
         for (int s = 41; s < 300; ++s) l.push_back(received(s % 50 + 40, "u_peer", "c" + std::to_string(s)));
       }},
  };
  Chat chat;
  for (const Step& step : steps) {
    step.change(chat.Messages);
    const auto& list = chat.Messages;
    // Seq 6 belongs only to a confirmed own row and a notice, so it must find nothing.
    for (std::int64_t seq : {1, 2, 3, 4, 6, 7, 40, 60, 89}) {
      EXPECT_EQ(chat.Index.receivedWithSeq(list, seq), walkSeq(list, seq)) << step.what << ", seq " << seq;
    }
    for (const char* cid : {"", "c3", "mine1", "c40", "c299"}) {
      for (const char* sender : {"u_peer", "u_self"}) {
        EXPECT_EQ(chat.Index.hasClientID(list, sender, cid), walkClientID(list, sender, cid))
            << step.what << ", " << sender << "/" << cid;
      }
    }
    EXPECT_EQ(chat.Index.earliestExpiry(list), walkEarliest(list)) << step.what;
  }
}

TEST(MessageIndex, ACopyStartsAfreshAndChatsCompareWithoutIt) {
  Chat a;
  a.Messages = {received(1), received(2)};
  ASSERT_EQ(a.Index.receivedWithSeq(a.Messages, 2).size(), 1u);
  // The copy must not carry over the index's cached positions, and chat equality ignores the
  // index.
  Chat b = a;
  EXPECT_EQ(a, b);
  b.Messages = {received(2)};
  EXPECT_EQ(b.Index.receivedWithSeq(b.Messages, 2), std::vector<std::size_t>{0});
  EXPECT_EQ(b.Index.receivedWithSeq(b.Messages, 1), std::vector<std::size_t>{});
}

TEST(MessageIndex, ExpiryTouchesOnlyChatsWithSomethingDue) {
  Vault v;
  v.Chats["due"].Messages = {received(1, "u_a", "", 100), received(2, "u_a", "", 300), received(3)};
  v.Chats["due"].Unread = 3;
  v.Chats["later"].Messages = {received(1, "u_b", "", 500)};
  v.Chats["never"].Messages = {received(1, "u_c")};

  // No expiry is at or before 99; at 100 the row expiring at 100 goes, so a due time equal to now
  // counts, and Unread drops from 3 to 2.
  EXPECT_EQ(dropExpired(v, 99), ChangedChats{});
  EXPECT_EQ(dropExpired(v, 100), ChangedChats{"due"});
  EXPECT_EQ(v.Chats["due"].Messages.size(), 2u);
  EXPECT_EQ(v.Chats["due"].Unread, 2);
  // A row added after the index was built expires at its time too.
  v.Chats["never"].Messages.push_back(received(2, "u_c", "", 200));
  // At 400 "due" loses its 300 row and "never" loses the 200 row added after indexing; "later"
  // waits for 500.
  EXPECT_EQ(dropExpired(v, 400), (ChangedChats{"due", "never"}));
  EXPECT_EQ(dropExpired(v, 500), ChangedChats{"later"});
  EXPECT_EQ(v.Chats["due"].Messages.size(), 1u);
  EXPECT_EQ(v.Chats["due"].Unread, 1);
  EXPECT_EQ(v.Chats["later"].Messages.size(), 0u);
}

}  // namespace
}  // namespace zivra
