// The page's chat-list and history views, opening a chat by login, and the
// chat's time-to-live.
#include "phone.h"

#include <algorithm>
#include <vector>

#include "bridge.h"
#include "chats.h"
#include "rpc.h"

namespace zivra {

using nlohmann::ordered_json;

// The checks run in order, so 0 never reaches the hour rule. For example, 7200 gives "2ч", while
// 5400 (5400 % 3600 is 1800) gives "90м", and 90 gives "1м".
std::string phoneTTLLabel(std::int64_t seconds) {
  if (seconds < 0) return "∞";
  if (seconds == 0) return "24ч";
  if (seconds < 60) return std::to_string(seconds) + "с";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "ч";
  return std::to_string(seconds / 60) + "м";
}

namespace {

// Deleted is checked first, so a deleted photo reads as deleted. Unknown kinds fall back to the
// body text.
std::string lastPreview(const Message& m) {
  if (m.Deleted) return "сообщение удалено";
  if (m.Kind == "image") return "Фотография";
  if (m.Kind == "video") return "Видео";
  if (m.Kind == "voice") return "Голосовое сообщение";
  if (m.Kind == "file") return "Файл: " + m.Name;
  return m.Body;
}

// The login falls back to the peer's UID when no login is known. With no messages, the preview is
// empty and expires_at is 0.
ordered_json chatView(const Chat& chat) {
  const Message* last = chat.Messages.empty() ? nullptr : &chat.Messages.back();
  ordered_json out;
  out["conv"] = chat.Conv;
  out["login"] = chat.PeerLogin.empty() ? chat.PeerUID : chat.PeerLogin;
  out["last"] = last ? lastPreview(*last) : std::string();
  out["unread"] = chat.Unread;
  out["updated_at"] = chat.UpdatedAt;
  out["ttl"] = chat.TTLSec;
  out["expires_at"] = last ? last->ExpiresAt : 0;
  if (!chat.PeerUID.empty()) out["peer_uid"] = chat.PeerUID;
  return out;
}

// "time" is the formatted text and "at" is the raw CreatedAt. Optional fields are left out when
// they are empty or zero rather than written as such.
ordered_json msgView(const Message& m) {
  ordered_json out;
  out["seq"] = m.Seq;
  out["mine"] = m.Mine;
  out["kind"] = m.Kind;
  out["body"] = m.Body;
  out["time"] = fmtTime(m.CreatedAt);
  out["at"] = m.CreatedAt;
  out["deleted"] = m.Deleted;
  if (!m.AttachID.empty()) out["attach"] = m.AttachID;
  if (!m.Name.empty()) out["name"] = m.Name;
  if (m.Size != 0) out["size"] = m.Size;
  if (!m.Mime.empty()) out["mime"] = m.Mime;
  if (m.ExpiresAt != 0) out["expires_at"] = m.ExpiresAt;
  return out;
}

}  // namespace

// Each chat's view is built inside View, and the result is sorted newest UpdatedAt first. Without
// a store the result is an empty array.
std::string Bridge::phoneChatsJSON() const {
  std::vector<std::pair<std::int64_t, ordered_json>> items;
  if (auto s = store()) {
    s->View([&](const Vault& v) {
      for (const auto& [id, chat] : v.Chats) items.emplace_back(chat.UpdatedAt, chatView(chat));
    });
  }
  // A stable sort keeps chats with equal UpdatedAt in the order the vault's map produced them.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  ordered_json list = ordered_json::array();
  for (auto& item : items) list.push_back(std::move(item.second));
  return dumpJSON(list);
}

Result<std::string> Bridge::phoneHistoryJSON(const std::string& convArg) {
  const std::string conv = convOrCurrent(convArg);
  const Refs r = refs();
  if (!r.api || !r.store) return fail("нет соединения");
  // The page still shows what the vault holds when the server cannot be reached.
  (void)fetchLatest(r, conv);
  setCurConv(conv);

  ordered_json list = ordered_json::array();
  // The vault is read after the fetch, so the list shows whatever the fetch left there.
  for (const Message& m : readChat(*r.store, conv)) list.push_back(msgView(m));
  return dumpJSON(list);
}

Result<std::string> Bridge::phoneStartChat(const std::string& login) {
  const Refs r = refs();
  if (!r.api || !r.store) return fail("нет соединения");
  auto peer = openPeerChat(*r.api, *r.store, login);
  // openPeerChat's error is passed on unchanged.
  if (!peer) return std::unexpected(peer.error());
  // A save failure is not reported: the change is in memory for the next save.
  (void)r.store->Do([&](Vault& v) -> Status {
    fileChat(v, *peer, /*rewriteLogin=*/true);
    return {};
  });
  // The chat becomes current even when the save above failed.
  setCurConv(peer->conv);
  return peer->conv;
}

// The seconds are stored as given, so a negative value is kept and labelled "∞". A missing store
// and an unknown chat fail with the same text.
Status Bridge::phoneSetTTL(const std::string& convArg, std::int64_t seconds) {
  const std::string conv = convOrCurrent(convArg);
  if (conv.empty()) return fail("чат не выбран");
  const auto s = store();
  if (!s) return fail("чат не найден");
  return s->Do([&](Vault& v) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return fail("чат не найден");
    it->second.TTLSec = seconds;
    return {};
  });
}

// Yields 0 both without a store and for an unknown chat, which is the same value as a chat set to
// the server default.
std::int64_t Bridge::ttlOf(const std::string& conv) const {
  std::int64_t ttl = 0;
  if (auto s = store()) {
    s->View([&](const Vault& v) {
      if (auto it = v.Chats.find(conv); it != v.Chats.end()) ttl = it->second.TTLSec;
    });
  }
  return ttl;
}

}  // namespace zivra
