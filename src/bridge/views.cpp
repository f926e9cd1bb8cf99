#include "bridge/views.h"

#include "bridge/chats.h"

namespace zivra {

std::string phoneTTLLabel(std::int64_t seconds) {
  if (seconds < 0) return "∞";
  if (seconds == 0) return "24ч";
  if (seconds < 60) return std::to_string(seconds) + "с";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "ч";
  return std::to_string(seconds / 60) + "м";
}

Result<Answer> phoneChats(Bridge& b) { return chatList(b, ViewKind::Phone); }

Result<Answer> phoneHistoryJSON(Bridge& b, const std::string& convArg) {
  const std::string conv = b.convOrCurrent(convArg);
  const Bridge::Refs r = b.refs();
  if (!r.api || !r.store) return fail("нет соединения");
  // The page still shows what the vault holds when the server cannot be reached.
  (void)fetchLatest(r, conv);
  b.setCurConv(conv);

  Answer list = Answer::array();
  for (const Message& m : readChat(*r.store, conv)) list.push_back(messageItem(m, ViewKind::Phone));
  return list;
}

Result<Answer> phoneStartChat(Bridge& b, const std::string& login) {
  auto peer = startChatWith(b, login, /*rewriteLogin=*/true);
  if (!peer) return std::unexpected(peer.error());
  return Answer{{"conv", peer->conv}};
}

Status phoneSetTTL(Bridge& b, const std::string& convArg, std::int64_t seconds) {
  const std::string conv = b.convOrCurrent(convArg);
  if (conv.empty()) return fail("чат не выбран");
  const auto s = b.store();
  if (!s) return fail(ErrorKind::NotFound, "чат не найден");
  return s->Do([&](Vault& v) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return fail(ErrorKind::NotFound, "чат не найден");
    it->second.TTLSec = seconds;
    return {};
  });
}

Result<Answer> phoneTTL(Bridge& b, const std::string& conv) {
  std::int64_t sec = 0;
  if (auto s = b.store()) {
    s->View([&](const Vault& v) {
      if (auto it = v.Chats.find(conv); it != v.Chats.end()) sec = it->second.TTLSec;
    });
  }
  return Answer{{"label", phoneTTLLabel(sec)}, {"sec", sec}};
}

}  // namespace zivra
