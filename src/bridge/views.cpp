/*
 * Turns chat summaries, messages and small results into the JSON text the page receives. Each
 * value is built as a nlohmann ordered_json, so members come out in insertion order, and is then
 * serialised with dumpJSON. Chat lists and histories share the chatItem, messageItem and quoteItem
 * builders through chatList and history, and a Shape value picked by each public function decides
 * which extra members the page's shape adds. The single-object views build their value inline in
 * the order their keys are written. phoneTTLLabel and fmtTime turn raw seconds and milliseconds
 * into display text, fmtTime through the platform's local time.
 */
#include "bridge/views.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "platform/platform.h"

namespace zivra {

namespace {

// Members keep the order they are written in: the page's answers are pinned
// byte for byte.
using View = nlohmann::ordered_json;

// The older shape has no word of its own for a video: its body stands.
enum class Shape { Page, Short };

// Picks the preview of a chat's latest message. A deleted message always shows the fixed deleted
// phrase, whatever its kind. Image and voice get fixed words, and a file adds its name. Everything
// else shows its body, including a video in the short shape.
std::string lastPreview(const Message& m, Shape shape) {
  if (m.Deleted) return "сообщение удалено";
  if (m.Kind == "image") return "Фотография";
  if (m.Kind == "video" && shape == Shape::Page) return "Видео";
  if (m.Kind == "voice") return "Голосовое сообщение";
  if (m.Kind == "file") return "Файл: " + m.Name;
  return m.Body;
}

// The login falls back to the peer's uid when no login is known, and "last" is empty text when the
// chat has no last message. The insertion order here is the order the page sees.
View chatItem(const ChatSummary& chat, Shape shape) {
  View out;
  out["conv"] = chat.conv;
  out["login"] = chat.peerLogin.empty() ? chat.peerUID : chat.peerLogin;
  out["last"] = chat.last ? lastPreview(*chat.last, shape) : std::string();
  out["unread"] = chat.unread;
  out["updated_at"] = chat.updatedAt;
  // The page-shape extras: the expiry comes from the last message, or 0 when there is none, and
  // peer_uid is left out when unknown.
  if (shape == Shape::Page) {
    out["ttl"] = chat.ttl;
    out["expires_at"] = chat.last ? chat.last->ExpiresAt : 0;
    if (!chat.peerUID.empty()) out["peer_uid"] = chat.peerUID;
  }
  // Only when set, so a chat with nothing to say keeps its old shape.
  if (chat.verified) out["verified"] = true;
  if (chat.keyChanged) out["key_changed"] = true;
  if (chat.sendPaused) out["send_paused"] = true;
  return out;
}

// seq through deleted are always present, and the attachment members only when set. "time" is
// rendered against the current clock, so the same message reads "HH:MM" today and "DD.MM HH:MM" on
// a later day; the page shape also carries the raw milliseconds in "at".
View messageItem(const Message& m, Shape shape) {
  View out;
  out["seq"] = m.Seq;
  out["mine"] = m.Mine;
  out["kind"] = m.Kind;
  out["body"] = m.Body;
  out["time"] = fmtTime(m.CreatedAt);
  if (shape == Shape::Page) out["at"] = m.CreatedAt;
  out["deleted"] = m.Deleted;
  if (!m.AttachID.empty()) out["attach"] = m.AttachID;
  if (!m.Name.empty()) out["name"] = m.Name;
  if (m.Size != 0) out["size"] = m.Size;
  if (!m.Mime.empty()) out["mime"] = m.Mime;
  if (shape == Shape::Page && m.ExpiresAt != 0) out["expires_at"] = m.ExpiresAt;
  if (!m.ClientID.empty()) out["cid"] = m.ClientID;
  if (m.Unconfirmed) out["unconfirmed"] = true;
  if (shape == Shape::Page && m.Edited) out["edited"] = true;
  if (shape == Shape::Page && m.ReplyTo > 0) out["reply_to"] = m.ReplyTo;
  return out;
}

View quoteItem(const Message& q) {
  View out;
  out["seq"] = q.Seq;
  out["mine"] = q.Mine;
  out["kind"] = q.Kind;
  out["body"] = q.Body;
  out["deleted"] = q.Deleted;
  if (!q.Name.empty()) out["name"] = q.Name;
  return out;
}

View chatList(const std::vector<ChatSummary>& chats, Shape shape) {
  View list = View::array();
  for (const ChatSummary& chat : chats) list.push_back(chatItem(chat, shape));
  return list;
}

View history(const std::vector<Message>& messages, Shape shape,
             const std::map<std::int64_t, Message>& quoted = {}) {
  View list = View::array();
  for (const Message& m : messages) {
    View item = messageItem(m, shape);
    // The quote is looked up only for a positive ReplyTo. A message replying to seq 12 gets
    // "reply" when quoted holds key 12; otherwise it keeps just "reply_to". The short shape passes
    // the default empty map, so it never gains a quote.
    if (auto q = m.ReplyTo > 0 ? quoted.find(m.ReplyTo) : quoted.end(); q != quoted.end()) {
      item["reply"] = quoteItem(q->second);
    }
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

std::string chatListView(const std::vector<ChatSummary>& chats) { return dumpJSON(chatList(chats, Shape::Page)); }

std::string shortChatListView(const std::vector<ChatSummary>& chats) {
  return dumpJSON(chatList(chats, Shape::Short));
}

std::string historyView(const std::vector<Message>& messages, const std::map<std::int64_t, Message>& quoted) {
  return dumpJSON(history(messages, Shape::Page, quoted));
}

std::string shortHistoryView(const std::vector<Message>& messages) {
  return dumpJSON(history(messages, Shape::Short));
}

std::string syncEventView(const std::vector<ChatSummary>& chats, const ChangedChats& changed) {
  View changedList = View::array();
  for (const std::string& conv : changed) changedList.push_back(conv);
  // The event always uses the short chat list, with "chats" written before "changed".
  return dumpJSON(View{{"chats", chatList(chats, Shape::Short)}, {"changed", std::move(changedList)}});
}

std::string openedChatView(const PeerChat& peer) { return dumpJSON(View{{"conv", peer.conv}}); }

std::string shortOpenedChatView(const PeerChat& peer) {
  return dumpJSON(View{{"conv", peer.conv}, {"login", peer.login}});
}

std::string sentTextView(std::int64_t seq) { return dumpJSON(View{{"seq", seq}}); }

std::string sentFileView(const SentFile& sent) { return dumpJSON(View{{"kind", sent.kind}, {"seq", sent.seq}}); }

std::string savedFileView(const std::string& path) { return dumpJSON(View{{"path", path}}); }

std::string ttlView(std::int64_t seconds) {
  return dumpJSON(View{{"label", phoneTTLLabel(seconds)}, {"sec", seconds}});
}

std::string ttlSetView(std::int64_t seconds) { return dumpJSON(View{{"ttl", seconds}}); }

std::string safetyNumberView(const ChatSafety& safety) {
  return dumpJSON(View{{"digits", safety.digits},
                       {"verified", safety.verified},
                       {"changed_at", safety.changedAt},
                       {"devices", safety.peerDevices},
                       {"own_device_at", safety.ownDeviceAt}});
}

std::string accountView(const SignedInAccount& account) {
  return dumpJSON(View{{"login", account.login}, {"server", account.server}, {"uid", account.uid}});
}

std::string signedInView(const std::string& login) { return dumpJSON(View{{"login", login}}); }

std::string createdView(const std::string& login, const std::string& server) {
  return dumpJSON(View{{"login", login}, {"server", server}});
}

std::string unlockedView(const std::string& server) { return dumpJSON(View{{"server", server}}); }

std::string vaultExistsView(bool exists) { return dumpJSON(View{{"exists", exists}}); }

std::string appInfoView(const std::string& state, bool vaultExists, const std::string& version,
                        const std::string& server) {
  // Members in name order, as the rest of this answer has always been.
  View out = View::object();
  // Inserted first because "server" sorts before "state"; left out entirely when empty.
  if (!server.empty()) out["server"] = server;
  out["state"] = state;
  out["vault"] = vaultExists;
  out["version"] = version;
  return dumpJSON(out);
}

std::string textView(const std::string& text) { return dumpJSON(View(text)); }

std::string phoneTTLLabel(std::int64_t seconds) {
  if (seconds < 0) return "выкл.";
  // A zero time-to-live is labelled as one day. Units are then tried largest first: 86400 reads "1
  // д" rather than "24 ч", 7200 reads "2 ч", and 90 falls through to whole minutes as "1 мин", its
  // 30 seconds dropped.
  if (seconds == 0) seconds = 24 * 3600;
  if (seconds < 60) return std::to_string(seconds) + " с";
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + " д";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " ч";
  return std::to_string(seconds / 60) + " мин";
}

std::string fmtTime(std::int64_t ms, std::int64_t now) {
  if (ms <= 0) return {};
  // Milliseconds are truncated to whole seconds, and both moments are compared by year and day of
  // year in local time. So a message at 23:59 yesterday still gets the date form.
  const std::tm t = platform::localTime(static_cast<std::time_t>(ms / 1000));
  const std::tm today = platform::localTime(static_cast<std::time_t>(now / 1000));
  char out[32];
  if (t.tm_year == today.tm_year && t.tm_yday == today.tm_yday) {
    std::snprintf(out, sizeof out, "%02d:%02d", t.tm_hour, t.tm_min);
  } else {
    // tm_mon counts from zero, hence the +1: 5 March at 09:05 prints "05.03 09:05".
    std::snprintf(out, sizeof out, "%02d.%02d %02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_hour,
                  t.tm_min);
  }
  return out;
}

}  // namespace zivra
