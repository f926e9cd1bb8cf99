// The packed form of a chat's message text: exact both ways, each message's
// start found again, and a text holding the packing's own bytes left alone.
#include "vault/message_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivra {
namespace {

std::vector<std::uint32_t> startsOf(std::string_view raw) {
  std::vector<std::uint32_t> out;
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{' && depth++ == 0) out.push_back(static_cast<std::uint32_t>(i));
    if (c == '}') --depth;
  }
  return out;
}

TEST(MessagePack, RoundTripsAndKeepsEachStart) {
  const std::vector<std::string> texts = {
      R"([{"seq":1,"mine":false,"kind":"text","body":"привет","created_at":1765000000000,"sender":"u_b","cid":"c1"}])",
      R"([{"seq":2,"mine":true,"kind":"file","body":"","attach_id":"a","attach_key":"AQ==","attach_iv":"Ag==","name":"x.pdf","mime":"application/pdf","size":5,"created_at":4,"expires_at":6,"deleted":true,"unconfirmed":true,"edited":true,"reply_to":1},{"seq":3,"mine":false,"kind":"security","body":"ключи","created_at":7}])",
      // Texts that look like the runs, inside strings, are only text.
      R"([{"seq":4,"mine":false,"kind":"text","body":"\",\"created_at\":{\"seq\":,\"mine\":true,\"kind\":\"","created_at":8}])",
      // Another writer's spacing and order: nothing to pack but the text.
      "[ {\"body\" : \"a\",\n\t\"seq\":5 } ,\r\n {\"created_at\":1,\"seq\":6}]",
      "[]",
  };
  for (const std::string& raw : texts) {
    SCOPED_TRACE(raw);
    const std::vector<std::uint32_t> before = startsOf(raw);
    std::vector<std::uint32_t> starts = before;
    auto packed = packMessageText(raw, starts);
    ASSERT_TRUE(packed);
    EXPECT_EQ(unpackedMessageText(*packed), raw);
    ASSERT_EQ(starts.size(), before.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      // Each message unpacks on its own from its moved start.
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : packed->size();
      const std::size_t rawEnd = i + 1 < before.size() ? before[i + 1] : raw.size();
      EXPECT_EQ(unpackedMessageText(std::string_view(*packed).substr(starts[i], end - starts[i])),
                raw.substr(before[i], rawEnd - before[i]))
          << i;
    }
  }
  // The writer's usual message loses more than half its length.
  std::vector<std::uint32_t> one = startsOf(texts[0]);
  EXPECT_LT(packMessageText(texts[0], one)->size() * 2, texts[0].size());
}

TEST(MessagePack, ATextHoldingItsBytesIsLeftAsItIs) {
  const std::string raw = std::string(R"([{"seq":1,"body":"a)") + '\x02' + R"("}])";
  std::vector<std::uint32_t> starts = {1};
  EXPECT_FALSE(packMessageText(raw, starts));
  EXPECT_EQ(starts, std::vector<std::uint32_t>{1});
}

}  // namespace
}  // namespace zivra
