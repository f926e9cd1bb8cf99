/*
 * Checks the wire form of message payloads. The payload writers must give compact JSON with
 * members in alphabetical order, and the client id only when one is given. readPayload must read
 * back what they wrote, take members of the wrong type as empty or zero, clamp numbers that
 * overflow, decode key members in either base64 alphabet, and drop anything that is not one JSON
 * object. A last test checks which file kind a name's extension gives.
 */
#include "protocol/payload.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "core/media.h"
#include "vault/store.h"
#include "std_b64.h"

namespace zivra {
namespace {

using testing::stdB64;

TEST(PayloadWrite, MembersInAlphabeticalOrderCompact) {
  EXPECT_EQ(textOf(payloadText("привет \"мир\"\nвторая", 0, 1700000000123, 30)),
            "{\"body\":\"привет \\\"мир\\\"\\nвторая\",\"reply_to\":0,"
            "\"sent_at\":1700000000123,\"ttl\":30,\"ty\":\"text\"}");
  Bytes key(32, 0xfb);
  Bytes ad(12, 0x01);
  // The k and n members are built with the same toB64 the writer is expected to use, so the
  // comparison holds for any key bytes.
  EXPECT_EQ(textOf(payloadMedia("image", "att1", key, "cat.PNG", ad, "image/png", 2048)),
            "{\"id\":\"att1\",\"k\":\"" + toB64(key) + "\",\"mime\":\"image/png\",\"n\":\"" +
                toB64(ad) + "\",\"name\":\"cat.PNG\",\"size\":2048,\"ty\":\"image\"}");
  EXPECT_EQ(textOf(payloadDelete(17, 5)), "{\"sent_at\":5,\"seq\":17,\"ty\":\"delete\"}");
  EXPECT_EQ(textOf(payloadClear(6)), "{\"sent_at\":6,\"ty\":\"clear\"}");
  // The client id takes its alphabetical place, and only when there is one.
  EXPECT_EQ(textOf(payloadText("x", 0, 1, 0, "0f1e")),
            "{\"body\":\"x\",\"cid\":\"0f1e\",\"reply_to\":0,\"sent_at\":1,\"ttl\":0,\"ty\":\"text\"}");
  EXPECT_TRUE(textOf(payloadMedia("file", "a", key, "f", ad, "m", 1, "c9"))
                  .starts_with("{\"cid\":\"c9\",\"id\":\"a\","));
}

TEST(PayloadRead, WrittenPayloadsReadBack) {
  const std::string body = "  «кавычки» \"q\" \\ \n\t😀  ";
  auto text = readPayload(payloadText(body, 0, 1, 45));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->ty, "text");
  EXPECT_EQ(text->body, body);
  EXPECT_EQ(text->ttl, 45);
  EXPECT_EQ(text->cid, "");
  auto withID = readPayload(payloadText(body, 0, 1, 45, "abc123"));
  ASSERT_TRUE(withID);
  EXPECT_EQ(withID->cid, "abc123");

  Bytes key = random(32), ad = random(12);
  auto media = readPayload(payloadMedia("file", "a-9", key, "отчёт.pdf", ad, "application/pdf", 7, "m1"));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->ty, "file");
  EXPECT_EQ(media->id, "a-9");
  EXPECT_EQ(media->k, key);
  EXPECT_EQ(media->n, ad);
  EXPECT_EQ(media->name, "отчёт.pdf");
  EXPECT_EQ(media->mime, "application/pdf");
  EXPECT_EQ(media->size, 7);
  EXPECT_EQ(media->cid, "m1");
}

TEST(PayloadRead, LenientMemberRules) {
  struct Case {
    const char* json;
    std::string ty, body;
    std::int64_t seq, ttl, size;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // A string "5" for seq reads as 0. A number for ty or body reads as empty. Fractions truncate
  // toward zero, so 1.9 gives 1 and -1.9 gives -1. true, null and arrays read as 0. Values beyond
  // int64 clamp to its max or min. 9007199254740993 has no exact double, so it comes back as the
  // neighbouring 9007199254740992.
  const Case cases[] = {
      {R"({"ty":"edit","seq":"5","body":"x"})", "edit", "x", 0, 0, 0},
      {R"({"ty":5,"body":7,"size":1.9,"ttl":-1.9})", "", "", 0, -1, 1},
      {R"({"seq":true,"ttl":null,"size":[1]})", "", "", 0, 0, 0},
      {R"({"seq":9007199254740993})", "", "", 9007199254740992, 0, 0},  // read as a double
      {R"({"seq":1e300,"ttl":-1e300})", "", "", kMax, kMin, 0},
      {R"({"ty":"voice","body":"b","seq":12,"ttl":30,"size":18446744073709551615})", "voice", "b",
       12, 30, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = readPayload(bytesOf(c.json));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ty, c.ty);
    EXPECT_EQ(p->body, c.body);
    EXPECT_EQ(p->seq, c.seq);
    EXPECT_EQ(p->ttl, c.ttl);
    EXPECT_EQ(p->size, c.size);
  }
}

TEST(PayloadRead, KeyMembersDecodeEitherAlphabetOrGiveEmpty) {
  // These bytes split into the 6-bit groups 63, 62, 60 and 1, and 63 and 62 are the two characters
  // where the URL-safe and standard alphabets differ, so each decode below really uses its own
  // alphabet.
  Bytes key = {0xff, 0xef, 0x01};
  // An undecodable n, or a number for n, leaves n empty instead of rejecting the whole payload.
  auto urlSafe = readPayload(bytesOf(R"({"k":")" + toB64(key) + R"(","n":"not base64!"})"));
  ASSERT_TRUE(urlSafe);
  EXPECT_EQ(urlSafe->k, key);
  EXPECT_TRUE(urlSafe->n.empty());
  auto standard = readPayload(bytesOf(R"({"k":")" + stdB64(key) + R"(","n":12})"));
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->k, key);
  EXPECT_TRUE(standard->n.empty());
}

TEST(PayloadRead, NonObjectsAreDropped) {
  // Trailing text after an object, a cut-off object and empty input are all rejected. Only a whole
  // single object is read.
  for (const char* text :
       {"[1,2]", "\"text\"", "42", "null", "not json", "", "{\"ty\":", "{} trailing"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(readPayload(bytesOf(text)));
  }
  EXPECT_TRUE(readPayload(bytesOf("{}")));
}

TEST(PayloadKind, ImageExtensionsInAnyCase) {
  // Only the extension of the final path part counts, in any letter case. "dir.png/readme" has
  // none, and "archive.png.zip" ends in .zip.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.JPEG", "image"},     {"a.jpg", "image"},         {"b.Png", "image"},
      {"c.gif", "image"},          {"d.webp", "image"},        {"notes.txt", "file"},
      {"README", "file"},          {"dir.png/readme", "file"}, {"C:\\pics\\x.JPG", "image"},
      {"archive.png.zip", "file"},
  };
  for (auto [name, kind] : cases) EXPECT_EQ(fileKindOf(name), kind) << name;
}

}  // namespace
}  // namespace zivra
