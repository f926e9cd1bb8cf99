/*
 * Tests the ratchet session functions. Pair builds matching initiator and responder states from
 * one shared secret and Bob's signed pre-key. send and recv wrap ratchetEncrypt and ratchetDecrypt
 * and replace the caller's state only when the call succeeds. Each test drives messages through
 * them to check headers, the store of skipped keys and its limits, refusal of replays and changed
 * messages, and that every failure leaves the session exactly as it was. Authentication failures
 * are compared against authError's text rather than a fixed string.
 */
#include "protocol/ratchet.h"

#include <gtest/gtest.h>

#include "crypto/crypto_prims.h"
#include "hex.h"

namespace zivra {
namespace {

using testing::hex;

// Seals under an all-ones key and opens under an all-twos key, so the open fails and yields the
// library's own authentication error text. The result is empty only if the open unexpectedly
// succeeds.
std::string authError() {
  Bytes sealed = aesSeal(Bytes(32, 1), bytesOf("x"), {}).value();
  auto opened = aesOpen(Bytes(32, 2), sealed, {});
  return opened ? std::string() : opened.error().text;
}

// Alice starts the session (initiator), Bob answers with his signed pre-key
// pair as his first ratchet key pair, as the messenger does.
struct Pair {
  SessionState alice;
  SessionState bob;
  // Both sides get the same sk and session id "s1". Alice gets only the pre-key's public half and
  // Bob also gets its private half, so Alice's first ratchet step is taken against the key Bob
  // starts with.
  Pair() {
    Bytes sk = random(32);
    Bytes spkPriv = genPrivate();
    Bytes spkPub = publicFromPrivate(spkPriv);
    Bytes aliceIK = genPrivate(), bobIK = genPrivate();
    alice = initSender(sk, "s1", "u_bob", 2, publicFromPrivate(bobIK), spkPub, aliceIK);
    bob = initReceiver(sk, "s1", "u_alice", 1, publicFromPrivate(aliceIK), spkPriv, spkPub, bobIK);
  }
};

// Throws on failure so tests expecting success need no checks. The state is replaced only after a
// successful seal.
Encrypted send(SessionState& s, std::string_view text) {
  auto e = ratchetEncrypt(s, bytesOf(text));
  if (!e) throw Failure(e.error().text);
  s = e->session;
  return *e;
}

// On error the error is returned and s is left untouched, which the tests comparing sessions
// before and after rely on.
Result<std::string> recv(SessionState& s, const Encrypted& m) {
  auto d = ratchetDecrypt(s, m.header.DhPub, m.header.N, m.header.PN, m.sealed);
  if (!d) return std::unexpected(d.error());
  s = d->session;
  return textOf(d->plaintext);
}

std::vector<Encrypted> sendMany(SessionState& s, int count) {
  std::vector<Encrypted> out;
  for (int i = 0; i < count; ++i) out.push_back(send(s, "m" + std::to_string(i)));
  return out;
}

TEST(Ratchet, AssociatedDataLayout) {
  Bytes k(32, 0xAB);
  // Expected layout is a 0x01 byte, the 32-byte key, then N and PN as 4-byte big-endian values: 5
  // becomes 00 00 00 05 and 0x102 becomes 00 00 01 02.
  Bytes want = concat(Bytes{0x01}, k, Bytes{0, 0, 0, 5}, Bytes{0, 0, 0x01, 0x02});
  EXPECT_EQ(aad(k, 5, 0x102), want);
  // Only the low 32 bits of each counter are bound.
  EXPECT_EQ(aad(k, 5 + (std::int64_t{1} << 32), 0x102 + (std::int64_t{7} << 32)), want);
}

// Messages sealed by an independent implementation of the root and chain
// steps (label, constants, associated data) from fixed keys.
TEST(Ratchet, OpensMessagesOfAKnownAnswer) {
  Bytes sk = hex("d448f4d88c936cce3231e28990c106d0577573e965fd7149bfed6c6a8240d73f");
  Bytes spkPriv(32, 0x33);
  // spkPriv is also Bob's first ratchet key, so a message on senderKey is opened on the chain
  // derived from the two.
  SessionState bob = initReceiver(sk, "s", "u", 1, Bytes(32, 9), spkPriv, publicFromPrivate(spkPriv), Bytes(32, 0x22));
  Bytes senderKey = hex("1cf579aba45a10ba1d1ef06d91fca2aa9ed0a1150515653155405d0b18cb9a67");
  struct Msg {
    std::int64_t n;
    const char* sealed;
    const char* text;
  } msgs[] = {
      {0, "888888888888888888888888dfb3d1c3482e3bfaac536eb5312932adb12a73efa3c9166f6dba5f8c", "привет"},
      {1, "8989898989898989898989892c2e0353c4ff3a13f1cb18288d636e1972f91659feb6", "second"},
  };
  for (const auto& m : msgs) {
    // Both messages use the same senderKey with PN 0, so they sit on one chain at N 0 and 1. The
    // session is carried forward so the second opens on the advanced chain.
    auto d = ratchetDecrypt(bob, senderKey, m.n, 0, hex(m.sealed));
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(textOf(d->plaintext), m.text);
    bob = d->session;
  }
}

TEST(Ratchet, FirstMessageUsesAFreshKeyAndDecrypts) {
  Pair p;
  Bytes initialKey = p.alice.DhSelfPub;
  Encrypted m = send(p.alice, "привет");
  EXPECT_NE(m.header.DhPub, initialKey);
  EXPECT_EQ(m.header.N, 0);
  EXPECT_EQ(m.header.PN, 0);
  // The sealed form adds a constant 28 bytes to the UTF-8 plaintext: here 12 bytes of text give
  // 40.
  EXPECT_EQ(m.sealed.size(), std::string("привет").size() + 28);
  EXPECT_EQ(recv(p.bob, m).value(), "привет");
}

TEST(Ratchet, OutOfOrderDeliveryAndReplay) {
  Pair p;
  auto m = sendMany(p.alice, 3);
  for (const auto& e : m) EXPECT_EQ(e.header.DhPub, m[0].header.DhPub);

  // Opening N 2 first stores the keys for N 0 and 1, in order, under that chain's key.
  EXPECT_EQ(recv(p.bob, m[2]).value(), "m2");
  ASSERT_EQ(p.bob.Skipped.size(), 2u);
  EXPECT_EQ(p.bob.Skipped[0].N, 0);
  EXPECT_EQ(p.bob.Skipped[1].N, 1);
  EXPECT_EQ(p.bob.Skipped[0].DhPub, m[0].header.DhPub);

  EXPECT_EQ(recv(p.bob, m[0]).value(), "m0");
  EXPECT_EQ(recv(p.bob, m[1]).value(), "m1");
  EXPECT_TRUE(p.bob.Skipped.empty());

  // Keys are used up once opened, so replaying m0 (from the store) or m2 (behind the chain) fails
  // as an authentication error.
  for (const auto& again : {m[0], m[2]}) {
    auto r = recv(p.bob, again);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, authError());
  }
}

TEST(Ratchet, AtMostThousandKeysSkippedPerStep) {
  Pair p;
  auto m = sendMany(p.alice, 1002);

  SessionState ok = p.bob;
  // Reaching N 1000 from 0 skips exactly 1000 keys, the limit. Reaching N 1001 would need 1001 and
  // is refused.
  EXPECT_EQ(recv(ok, m[1000]).value(), "m1000");
  EXPECT_EQ(ok.Skipped.size(), 1000u);
  EXPECT_EQ(recv(ok, m[0]).value(), "m0");

  SessionState tooFar = p.bob;
  auto r = recv(tooFar, m[1001]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "too many skipped messages");
}

TEST(Ratchet, OldestStoredKeysAreDropped) {
  Pair p;
  auto m = sendMany(p.alice, 1102);
  ASSERT_TRUE(recv(p.bob, m[600]));   // stores 0..599
  ASSERT_TRUE(recv(p.bob, m[1101]));  // stores 601..1100, 100 too many
  ASSERT_EQ(p.bob.Skipped.size(), 1000u);
  // The store keeps at most 1000 keys by dropping the oldest: 600 + 500 = 1100 were stored, so
  // 0..99 went.
  EXPECT_EQ(p.bob.Skipped.front().N, 100);
  EXPECT_EQ(p.bob.Skipped.back().N, 1100);

  // A dropped key gives the same authentication error as any spoiled message.
  auto late = recv(p.bob, m[99]);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, authError());
  EXPECT_EQ(recv(p.bob, m[100]).value(), "m100");
  EXPECT_EQ(recv(p.bob, m[1100]).value(), "m1100");
}

// A header key that does not agree (the wrong length, a low-order point) is
// refused like any spoiled message, not thrown.
TEST(Ratchet, ChangedHeaderFailsAndLeavesTheSessionAlone) {
  Pair p;
  auto m = sendMany(p.alice, 2);
  ASSERT_TRUE(recv(p.bob, m[0]));
  struct Case {
    const char* name;
    void (*spoil)(Encrypted&);
    std::string error;
  } cases[] = {
      {"header key", [](Encrypted& e) { e.header.DhPub[7] ^= 0x10; }, authError()},
      {"N", [](Encrypted& e) { e.header.N += 1; }, authError()},
      {"PN", [](Encrypted& e) { e.header.PN += 1; }, authError()},
      {"sealed byte", [](Encrypted& e) { e.sealed.back() ^= 1; }, authError()},
      {"short header key", [](Encrypted& e) { e.header.DhPub.pop_back(); },
       "bad public key: x25519: public key must be 32 bytes, got 31"},
      {"low-order header key", [](Encrypted& e) { e.header.DhPub = Bytes(32, 0); },
       "bad input point: low order point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh copy of m1, so no case affects the next. The genuine m1 must still
    // open at the end.
    Encrypted bad = m[1];
    c.spoil(bad);
    const SessionState before = p.bob;
    auto r = recv(p.bob, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::Damaged);
    EXPECT_TRUE(p.bob == before);
  }
  EXPECT_EQ(recv(p.bob, m[1]).value(), "m1");
}

TEST(Ratchet, RepliesBothWaysCarryNewKeysAndPreviousChainLength) {
  Pair p;
  auto a1 = sendMany(p.alice, 2);
  for (const auto& e : a1) ASSERT_TRUE(recv(p.bob, e));

  // Bob's reply starts his sending chain on a fresh key. PN is 0 because he had sent nothing
  // before.
  Encrypted b1 = send(p.bob, "reply");
  EXPECT_NE(b1.header.DhPub, a1[0].header.DhPub);
  EXPECT_EQ(b1.header.N, 0);
  EXPECT_EQ(b1.header.PN, 0);
  EXPECT_EQ(recv(p.alice, b1).value(), "reply");

  Encrypted a2 = send(p.alice, "again");
  EXPECT_NE(a2.header.DhPub, a1[0].header.DhPub);
  EXPECT_EQ(a2.header.N, 0);
  // PN 2 counts the two messages on Alice's previous sending chain.
  EXPECT_EQ(a2.header.PN, 2);
  EXPECT_EQ(recv(p.bob, a2).value(), "again");

  auto b2 = sendMany(p.bob, 2);
  EXPECT_NE(b2[0].header.DhPub, b1.header.DhPub);
  EXPECT_EQ(b2[1].header.N, 1);
  // Bob's previous chain held only "reply", hence PN 1.
  EXPECT_EQ(b2[1].header.PN, 1);
  EXPECT_EQ(recv(p.alice, b2[1]).value(), "m1");
  EXPECT_EQ(recv(p.alice, b2[0]).value(), "m0");
}

TEST(Ratchet, LateMessagesOfAnOldChainStillOpen) {
  Pair p;
  auto old = sendMany(p.alice, 3);
  ASSERT_TRUE(recv(p.bob, old[0]));
  ASSERT_TRUE(recv(p.alice, send(p.bob, "reply")));
  Encrypted fresh = send(p.alice, "fresh");
  // PN 3 tells Bob the old chain had three messages. He has read one, so the step to the new key
  // stores old keys 1 and 2.
  ASSERT_EQ(fresh.header.PN, 3);

  EXPECT_EQ(recv(p.bob, fresh).value(), "fresh");
  ASSERT_EQ(p.bob.Skipped.size(), 2u);
  EXPECT_EQ(p.bob.Skipped[0].DhPub, old[0].header.DhPub);
  EXPECT_EQ(recv(p.bob, old[2]).value(), "m2");
  EXPECT_EQ(recv(p.bob, old[1]).value(), "m1");
}

// A failed message must not add, use up or move anything: the session still
// opens the genuine messages afterwards exactly as it would have.
TEST(Ratchet, FailedDecryptionCommitsNothing) {
  Pair p;
  auto first = sendMany(p.alice, 1004);
  ASSERT_TRUE(recv(p.bob, first[1]));  // key 0 is stored
  ASSERT_TRUE(recv(p.alice, send(p.bob, "reply")));
  Encrypted newChain = send(p.alice, "new chain");  // PN 1004: bob is at 2

  auto corrupt = [](Encrypted e) {
    e.sealed[20] ^= 4;
    return e;
  };
  struct Case {
    const char* name;
    Encrypted msg;
    std::string error;
  } cases[] = {
      {"authentication", corrupt(first[2]), authError()},
      {"from a stored key", corrupt(first[0]), authError()},
      {"too many in the current chain", first[1003], "too many skipped messages"},
      {"too many in the old chain", newChain, "too many skipped messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionState before = p.bob;
    auto r = ratchetDecrypt(p.bob, c.msg.header.DhPub, c.msg.header.N, c.msg.header.PN, c.msg.sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::Damaged);
    EXPECT_TRUE(p.bob == before);
  }
  // After the failures key 0 is still stored and the chain is still at 2, so both of these open.
  EXPECT_EQ(recv(p.bob, first[0]).value(), "m0");
  EXPECT_EQ(recv(p.bob, first[2]).value(), "m2");
}

// The steps offered one by one, applied in the order a message on a new peer
// key needs them, open it and leave the session ratchetDecrypt leaves.
TEST(Ratchet, StepsOneByOneMatchTheMessagePath) {
  Pair p;
  auto early = sendMany(p.alice, 3);
  ASSERT_TRUE(recv(p.bob, early[0]));
  ASSERT_TRUE(recv(p.alice, send(p.bob, "reply")));
  send(p.alice, "lost");
  Encrypted m = send(p.alice, "на новом ключе");  // N 1, PN 3: Bob is at 1 on the old chain
  ASSERT_EQ(m.header.PN, 3);

  SessionState s = p.bob;
  // First the old chain is finished up to PN, then the ratchet steps to the new peer key, then the
  // new chain is skipped up to N. One further chain step yields this message's key.
  ASSERT_TRUE(skipMessageKeys(s, m.header.PN));
  ASSERT_TRUE(dhRatchetRecv(s, m.header.DhPub));
  ASSERT_TRUE(skipMessageKeys(s, m.header.N));
  auto [mk, next] = kdfChain(s.RecvChain);
  EXPECT_EQ(textOf(aesOpen(mk, m.sealed, aad(m.header.DhPub, m.header.N, m.header.PN)).value()), "на новом ключе");
  s.RecvChain = next;
  s.RecvCount += 1;

  auto d = ratchetDecrypt(p.bob, m.header.DhPub, m.header.N, m.header.PN, m.sealed);
  ASSERT_TRUE(d) << d.error().text;
  // The new chain's key 0 belongs to the "lost" message.
  EXPECT_EQ(s.Skipped.size(), 3u);  // 1 and 2 of the old chain, 0 of the new
  EXPECT_TRUE(d->session == s);
}

}  // namespace
}  // namespace zivra
