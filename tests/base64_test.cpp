// The two base64 forms: round trips, the alphabets, what each decoder refuses
// and what the lenient reading keeps.
#include "crypto/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto_prims.h"
#include "std_b64.h"

namespace zivra {
namespace {

using testing::stdB64;

TEST(Base64, RoundTripsEveryLengthInBothForms) {
  for (std::size_t n = 0; n <= 7; ++n) {
    Bytes b = random(n);
    std::string url = toB64(b);
    std::string std = stdB64(b);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(std.size() % 4, 0u);
    EXPECT_EQ(fromB64(url).value(), b);
    EXPECT_EQ(fromB64(std).value(), b);
    EXPECT_EQ(fromStdB64(std).value(), b);
  }
}

TEST(Base64, AlphabetsDifferOnlyWhereTheyShould) {
  Bytes ffef{0xFF, 0xEF};
  EXPECT_EQ(toB64(ffef), "_-8");
  EXPECT_EQ(stdB64(ffef), "/+8=");
  EXPECT_EQ(fromB64("_-8").value(), ffef);
  EXPECT_EQ(fromB64("/+8=").value(), ffef);  // through the fallback
  EXPECT_EQ(toB64(bytesOf("any carnal pleas")), "YW55IGNhcm5hbCBwbGVhcw");
  EXPECT_EQ(stdB64(bytesOf("any carnal pleas")), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(toB64({}), "");
  EXPECT_EQ(fromB64("").value(), Bytes{});
}

TEST(Base64, RejectsWhatNeitherFormAccepts) {
  // Each fails in both decoders; the error is the standard decoder's.
  for (std::string_view bad : {"-+8=", "_/8=", "Zm9v!", "Z", "Zg=", "Zg===", "=Zg=", "Zm9vYg=x",
                               "Zg==Zg==", "Zm 9v"}) {
    SCOPED_TRACE(bad);
    Result<Bytes> r = fromB64(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text, ::testing::HasSubstr("base64: invalid data at input byte"));
    EXPECT_EQ(r.error().kind, ErrorKind::Damaged);
    EXPECT_EQ(mustB64(bad), Bytes{});
  }
  // "-+8=" trips the URL-safe decoder at byte 1 but the standard one at byte 0.
  EXPECT_EQ(fromB64("-+8=").error().text, "base64: invalid data at input byte 0");
  // The standard decoder alone refuses the URL-safe and unpadded forms.
  EXPECT_FALSE(fromStdB64("_-8").has_value());
  EXPECT_FALSE(fromStdB64("Zg").has_value());
}

TEST(Base64, LineBreaksAreSkipped) {
  EXPECT_EQ(fromB64("Zm9v\r\nYmFy").value(), bytesOf("foobar"));
  EXPECT_EQ(fromB64("Zm9v\nYg==\n").value(), bytesOf("foob"));
}

TEST(Base64, LenientKeepsTheGroupsBeforeTheError) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  for (const Case& c : std::vector<Case>{{"Zm9vYmFy", "foobar"},
                                         {"Zm9vYg", "foob"},
                                         {"Zm9v!mFy", "foo"},
                                         {"Zm9vYmF!", "foo"},
                                         {"Zm9vYm", "foob"},
                                         {"Zm9vYg==Zg==", "foob"},
                                         {"!!!!", ""}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fromB64Lenient(c.text), bytesOf(c.bytes));
  }
}

// Long texts are decoded a whole group at a time until something needs a
// closer look; what happens there must not depend on how far that ran.
TEST(Base64, LongTextsEndAndFailAsShortOnesDo) {
  std::string run, bytes;
  for (int i = 0; i < 100; ++i) run += "QUJD", bytes += "ABC";
  struct Case {
    std::string tail;
    std::string bytes;     // what the lenient reading keeps
    std::string error;     // empty when the text decodes
  } cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"\nQUJD\r\n", "ABC", ""},
      {"!", "", "base64: invalid data at input byte 400"},
      {"QUJ!", "", "base64: invalid data at input byte 403"},
      {"QQ=", "", "base64: invalid data at input byte 403"},
      {"QQ==QUJD", "A", "base64: invalid data at input byte 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Result<Bytes> r = fromStdB64(run + c.tail);
    EXPECT_EQ(fromB64Lenient(run + c.tail), bytesOf(bytes + c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, bytesOf(bytes + c.bytes));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace zivra
