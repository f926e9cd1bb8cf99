/*
 * Checks the envelope wire format against one fixed JSON text: writing the fixture envelope must
 * give that text exactly, and parsing that text must give the same envelope back. Other cases
 * change one substring of the golden text. Some changes are variations a peer may send, and these
 * must parse to a predictable envelope. Malformed changes must fail with ErrorKind::Damaged. A
 * last test shows that an empty sealed value passes parsing and is refused only later by
 * ratchetDecrypt.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include "crypto/crypto_prims.h"

namespace zivra {
namespace {

// Every other client of the server reads and writes exactly this text.
constexpr std::string_view kGolden =
    R"({"v":1,"t":"prekey","sid":"s_gold",)"
    R"("ik":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
    R"("sk":"-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8",)"
    R"("ek":"Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4","otk":4243,"spk":7,)"
    R"("h":{"k":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s","n":3,"pn":2},)"
    R"("c":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Q"})";

// Builds the envelope that kGolden encodes. This function and kGolden must change together, since
// the tests compare them in both directions.
Envelope goldenEnvelope() {
  Envelope e;
  e.Type = "prekey";
  e.SessionID = "s_gold";
  for (int i = 0; i < 32; ++i) e.IdentityKey.push_back(i);
  // Sixteen two-byte pairs give a 32-byte signing key.
  for (int i = 0; i < 16; ++i) e.SigningKey.insert(e.SigningKey.end(), {0xFB, 0xFF});
  e.Ephemeral = Bytes(32, 0x3E);
  e.OtkID = 4243;
  e.SpkID = 7;
  e.Header = RatchetHeader{Bytes(32, 0xAB), 3, 2};
  // Values 200 through 228 give a 29-byte sealed value.
  for (int i = 200; i < 229; ++i) e.Sealed.push_back(i);
  return e;
}

// The golden text with one piece replaced.
std::string golden(std::string_view from = {}, std::string_view to = {}) {
  std::string s(kGolden);
  if (!from.empty()) {
    // Only the first occurrence is replaced, so each piece must pick out one spot. For example,
    // "n":3 matches only inside the header.
    auto at = s.find(from);
    // A stale piece throws instead of quietly testing the unedited text.
    if (at == std::string::npos) throw Failure("fixture text not found: " + std::string(from));
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(Envelope, WritesTheSharedFormByteForByte) {
  // The comparison is on exact text, so member order, the unpadded URL-safe base64 alphabet and
  // number formatting all count.
  EXPECT_EQ(goldenEnvelope().toJSON(), kGolden);
  EXPECT_EQ(encodeHeader(Bytes(32, 0xAB), 3, 2), R"({"k":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s","n":3,"pn":2})");
}

TEST(Envelope, ReadsBackWhatItWrites) {
  auto parsed = parseEnvelope(kGolden);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(*parsed, goldenEnvelope());

  // A msg envelope leaves Ephemeral empty and OtkID zero. The writer must still emit both members,
  // as an empty string and 0, which the find below checks.
  Envelope msg;
  msg.Type = "msg";
  msg.SessionID = "s1";
  msg.IdentityKey = random(32);
  msg.SigningKey = random(32);
  msg.SpkID = 5;
  // An N of 2^40 checks that counters wider than 32 bits survive the round trip.
  msg.Header = RatchetHeader{random(32), 1ll << 40, 17};
  msg.Sealed = random(45);
  std::string text = msg.toJSON();
  EXPECT_NE(text.find(R"("ek":"","otk":0,"spk":5,)"), std::string::npos) << text;
  auto back = parseEnvelope(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, msg);

  // The header encoder and decoder must also round-trip on their own, outside an envelope.
  auto h = decodeHeader(encodeHeader(msg.Header.DhPub, msg.Header.N, msg.Header.PN));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, msg.Header);
}

// What a peer may send that must still be read, and how it reads.
TEST(Envelope, AcceptsWhatPeersMaySend) {
  // The expect function edits a fresh golden envelope into the result that the case's text must
  // parse to.
  struct Case {
    const char* name;
    std::string text;
    void (*expect)(Envelope&);  // turns the golden envelope into the expected one
  } cases[] = {
      {"standard base64 with padding",
       golden(R"("ik":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")",
              R"("ik":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")"),
       [](Envelope&) {}},
      {"standard header key", golden(R"("k":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s")",
                                     R"("k":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=")"),
       [](Envelope&) {}},
      {"version 2", golden(R"("v":1)", R"("v":2)"), [](Envelope&) {}},
      {"no version", golden(R"("v":1,)", ""), [](Envelope&) {}},
      {"other type and extra members", golden(R"("t":"prekey")", R"("t":"later","x":[1,{"y":null}])"),
       [](Envelope& e) { e.Type = "later"; }},
      {"null header", golden(R"({"k":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s","n":3,"pn":2})", "null"),
       [](Envelope& e) { e.Header = {}; }},
      {"header members missing", golden(R"("n":3,"pn":2)", R"("pn":null)"),
       [](Envelope& e) { e.Header.N = e.Header.PN = 0; }},
      {"null members", golden(R"("sid":"s_gold")", R"("sid":null)"), [](Envelope& e) { e.SessionID.clear(); }},
      {"otk missing", golden(R"("otk":4243,)", ""), [](Envelope& e) { e.OtkID = 0; }},
      {"ek not base64", golden(R"("ek":"Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4-Pj4")", R"("ek":"AAAA@@@@")"),
       [](Envelope& e) { e.Ephemeral = Bytes(3, 0); }},
      {"sk not base64", golden(R"("sk":"-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8")", R"("sk":"*")"),
       [](Envelope& e) { e.SigningKey.clear(); }},
      {"empty sealed value", golden(R"("c":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Q")", R"("c":"")"),
       [](Envelope& e) { e.Sealed.clear(); }},
  };
  // Each case starts from a new goldenEnvelope(), so one case's edits never carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseEnvelope(c.text);
    // For a case that fails to parse, the parser's error text is printed alongside the case name
    // from SCOPED_TRACE.
    ASSERT_TRUE(parsed) << parsed.error().text;
    Envelope want = goldenEnvelope();
    c.expect(want);
    EXPECT_EQ(*parsed, want);
  }
}

// Each text must be refused with the Damaged kind specifically, not just with any error.
TEST(Envelope, RefusesMalformedEnvelopes) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", golden().substr(0, 40)},
      {"not an object", "[1,2]"},
      {"null", "null"},
      {"header missing", golden(R"("h":{"k":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s","n":3,"pn":2},)", "")},
      {"header as a string", golden(R"({"k":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s","n":3,"pn":2})",
                                    R"("{\"k\":\"\",\"n\":3,\"pn\":2}")")},
      {"header n fractional", golden(R"("n":3)", R"("n":1.5)")},
      {"header n as text", golden(R"("n":3)", R"("n":"3")")},
      {"header key not base64", golden(R"("k":"q6ur)", R"("k":"!6ur)")},
      {"otk fractional", golden(R"("otk":4243)", R"("otk":1.5)")},
      {"spk as text", golden(R"("spk":7)", R"("spk":"7")")},
      {"otk beyond 64 bits", golden(R"("otk":4243)", R"("otk":18446744073709551615)")},
      {"sid a number", golden(R"("sid":"s_gold")", R"("sid":5)")},
      {"version as text", golden(R"("v":1)", R"("v":"1")")},
      {"ik not base64", golden(R"("ik":"AAEC)", R"("ik":"A-E+)")},
      {"c not base64", golden(R"("c":"yMnK)", R"("c":"yM.K)")},
      {"a number beyond a double", golden(R"("v":1)", R"("v":1E400)")},
      {"header n beyond a double", golden(R"("n":3)", R"("n":1E400)")},
  };
  for (const auto& c : cases) {
    auto parsed = parseEnvelope(c.text);
    // ASSERT_FALSE stops at the first case that unexpectedly parses, before error() is read on a
    // success.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind, ErrorKind::Damaged) << c.name;
  }
  // decodeHeader on its own must also reject a number beyond double range, as parseEnvelope does.
  auto header = decodeHeader(R"({"k":"","n":1E400,"pn":0})");
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().kind, ErrorKind::Damaged);
}

TEST(Envelope, EmptySealedValueFailsOnlyWhenOpened) {
  // Parsing an empty c succeeds and yields an empty Sealed.
  auto parsed = parseEnvelope(golden(R"("c":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Q")", R"("c":"")"));
  ASSERT_TRUE(parsed);
  Bytes spk = genPrivate();
  // The session is built from random keys and the peer key is fresh. The expected failure is the
  // length error for the empty ciphertext.
  SessionState s = initReceiver(random(32), "s_gold", "u", 1, random(32), spk, publicFromPrivate(spk), genPrivate());
  Bytes peerKey = publicFromPrivate(genPrivate());
  auto d = ratchetDecrypt(s, peerKey, 0, 0, parsed->Sealed);
  ASSERT_FALSE(d);
  // Both the text and the Damaged kind are pinned, so the refusal reads as a damaged message.
  EXPECT_EQ(d.error().text, "ciphertext too short");
  EXPECT_EQ(d.error().kind, ErrorKind::Damaged);
}

}  // namespace
}  // namespace zivra
