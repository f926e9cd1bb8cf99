#include "bridge/chats.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "crypto/crypto_prims.h"
#include "core/json_text.h"
#include "protocol/payload.h"
#include "platform/platform.h"
#include "core/text.h"

namespace zivra {

// ---------------------------------------------------------------- shared pieces

std::string normaliseLogin(std::string_view typed) {
  if (!typed.empty() && typed.front() == '@') typed.remove_prefix(1);
  return lowerText(trimSpace(typed));
}

Result<PeerChat> openPeerChat(const API& api, const Store& store, const std::string& typed) {
  PeerChat out;
  out.login = normaliseLogin(typed);
  if (out.login.empty()) return fail("введите логин");
  auto uid = api.lookup(out.login);
  if (!uid) return std::unexpected(uid.error());
  if (uid->empty()) return fail(ErrorKind::NotFound, "пользователь @" + out.login + " не найден");
  out.uid = *uid;
  bool own = false;
  store.View([&](const Vault& v) { own = v.UID == out.uid; });
  if (own) return fail("это ваш собственный логин");
  auto conv = api.openDirect(out.uid);
  if (!conv) return std::unexpected(conv.error());
  out.conv = *conv;
  return out;
}

void fileChat(Vault& v, const PeerChat& peer, bool rewriteLogin) {
  auto [it, added] = v.Chats.try_emplace(peer.conv);
  Chat& chat = it->second;
  if (added) {
    chat.Conv = peer.conv;
    chat.PeerUID = peer.uid;
    chat.PeerLogin = peer.login;
  } else if (rewriteLogin) {
    chat.PeerLogin = peer.login;
  }
}

Status fetchLatest(const Bridge::Refs& r, const std::string& conv) {
  auto envelopes = r.api->messages(conv, 0, 100);
  if (!envelopes) return std::unexpected(envelopes.error());
  if (!r.sync) return {};
  // One save for the whole page of history, as a poll does.
  for (const EnvelopeDTO& dto : *envelopes) {
    if (isHistoryKind(dto.kind)) r.sync->handleEnvelope(dto, Saving::Later);
  }
  (void)r.store->Flush();
  return {};
}

std::vector<Message> readChat(Store& store, const std::string& conv) {
  std::vector<Message> messages;
  bool found = false;
  // An expired message may wait for the engine's next poll to leave the vault;
  // it is never shown meanwhile.
  const std::int64_t now = nowMs();
  store.View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    found = true;
    for (const Message& m : it->second.Messages) {
      if (!hasExpired(m, now)) messages.push_back(m);
    }
  });
  if (found) {
    (void)store.Do([&](Vault& v) -> Status {
      if (auto it = v.Chats.find(conv); it != v.Chats.end()) it->second.Unread = 0;
      return {};
    });
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const Message& a, const Message& b) { return a.Seq < b.Seq; });
  return messages;
}

std::string fmtTime(std::int64_t ms, std::int64_t now) {
  if (ms <= 0) return {};
  const std::tm t = platform::localTime(static_cast<std::time_t>(ms / 1000));
  const std::tm today = platform::localTime(static_cast<std::time_t>(now / 1000));
  char out[32];
  if (t.tm_year == today.tm_year && t.tm_yday == today.tm_yday) {
    std::snprintf(out, sizeof out, "%02d:%02d", t.tm_hour, t.tm_min);
  } else {
    std::snprintf(out, sizeof out, "%02d.%02d %02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_hour,
                  t.tm_min);
  }
  return out;
}

Result<Message> findAttachment(const Store* store, const std::string& conv, std::int64_t seq) {
  std::optional<Message> found;
  if (store) {
    store->View([&](const Vault& v) {
      auto it = v.Chats.find(conv);
      if (it == v.Chats.end()) return;
      for (const Message& m : it->second.Messages) {
        if (m.Seq == seq) {
          found = m;
          return;
        }
      }
    });
  }
  // An expired message is gone for the user even before the next poll
  // removes it from the vault.
  if (!found || found->AttachID.empty() || hasExpired(*found, nowMs())) {
    return fail(ErrorKind::NotFound, "файл не найден");
  }
  return std::move(*found);
}

Result<Bytes> openAttachment(const API* api, const Message& m) {
  if (!api) return fail(ErrorKind::Network, "нет соединения");
  auto sealed = api->downloadAttachment(m.AttachID);
  if (!sealed) {
    // Whatever the server said, for the caller the file did not come.
    Error e = sealed.error();
    e.kind = ErrorKind::Network;
    return std::unexpected(std::move(e));
  }
  auto plain = aesOpen(m.AttachKey, *sealed, m.AttachIV);
  if (!plain) return fail(ErrorKind::Damaged, "не удалось расшифровать файл");
  return std::move(*plain);
}

Result<OpenedAttachment> fetchAttachment(const Store* store, const API* api,
                                         const std::string& conv, std::int64_t seq) {
  auto found = findAttachment(store, conv, seq);
  if (!found) return std::unexpected(found.error());
  auto plain = openAttachment(api, *found);
  if (!plain) return std::unexpected(plain.error());
  return OpenedAttachment{std::move(*found), std::move(*plain)};
}

// ---------------------------------------------------------------- views

namespace {

std::string lastPreview(const Message& m, ViewKind view) {
  if (m.Deleted) return "сообщение удалено";
  if (m.Kind == "image") return "Фотография";
  if (m.Kind == "video" && view == ViewKind::Phone) return "Видео";
  if (m.Kind == "voice") return "Голосовое сообщение";
  if (m.Kind == "file") return "Файл: " + m.Name;
  return m.Body;
}

}  // namespace

Answer chatItem(const Chat& chat, ViewKind view) {
  // The preview is of the last message still shown, never of an expired one.
  const std::int64_t now = nowMs();
  const auto shown = std::find_if(chat.Messages.rbegin(), chat.Messages.rend(),
                                  [now](const Message& m) { return !hasExpired(m, now); });
  const Message* last = shown == chat.Messages.rend() ? nullptr : &*shown;
  Answer out;
  out["conv"] = chat.Conv;
  out["login"] = chat.PeerLogin.empty() ? chat.PeerUID : chat.PeerLogin;
  out["last"] = last ? lastPreview(*last, view) : std::string();
  out["unread"] = chat.Unread;
  out["updated_at"] = chat.UpdatedAt;
  if (view == ViewKind::Phone) {
    out["ttl"] = chat.TTLSec;
    out["expires_at"] = last ? last->ExpiresAt : 0;
    if (!chat.PeerUID.empty()) out["peer_uid"] = chat.PeerUID;
  }
  return out;
}

Answer messageItem(const Message& m, ViewKind view) {
  Answer out;
  out["seq"] = m.Seq;
  out["mine"] = m.Mine;
  out["kind"] = m.Kind;
  out["body"] = m.Body;
  out["time"] = fmtTime(m.CreatedAt);
  if (view == ViewKind::Phone) out["at"] = m.CreatedAt;
  out["deleted"] = m.Deleted;
  if (!m.AttachID.empty()) out["attach"] = m.AttachID;
  if (!m.Name.empty()) out["name"] = m.Name;
  if (m.Size != 0) out["size"] = m.Size;
  if (!m.Mime.empty()) out["mime"] = m.Mime;
  if (view == ViewKind::Phone && m.ExpiresAt != 0) out["expires_at"] = m.ExpiresAt;
  return out;
}

Answer chatList(const Bridge& b, ViewKind view) {
  std::vector<std::pair<std::int64_t, Answer>> items;
  if (auto s = b.store()) {
    s->View([&](const Vault& v) {
      for (const auto& [id, chat] : v.Chats) items.emplace_back(chat.UpdatedAt, chatItem(chat, view));
    });
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  Answer list = Answer::array();
  for (auto& item : items) list.push_back(std::move(item.second));
  return list;
}

std::string chatListJSON(const Bridge& b) { return dumpJSON(chatList(b, ViewKind::Chats)); }

// ---------------------------------------------------------------- operations

// A file that may be sent must also be one that may be downloaded.
static_assert(API::kAttachmentLimit == kMaxSendFile + 28, "sealing adds a 12-byte nonce and a 16-byte tag");

namespace {

std::unexpected<Error> noConnection() { return fail("нет соединения"); }
bool connected(const Bridge::Refs& r) { return r.store && r.api && r.msg; }

// The chat's peer and time-to-live; none when the chat is missing or has no peer.
struct Target {
  std::string peer;
  std::int64_t ttl = 0;
};
std::optional<Target> targetOf(const Store& store, const std::string& conv) {
  std::optional<Target> out;
  store.View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it != v.Chats.end() && !it->second.PeerUID.empty()) {
      out = Target{it->second.PeerUID, it->second.TTLSec};
    }
  });
  return out;
}

// Appends one message we sent, if the chat is still there. A failed save is
// not reported: the server has the message, and the next save writes it.
void recordSent(Store& store, const std::string& conv, Message m) {
  const std::int64_t at = m.CreatedAt;
  (void)store.Do([&](Vault& v) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return {};
    it->second.Messages.push_back(std::move(m));
    it->second.UpdatedAt = at;
    return {};
  });
}

// Encrypts a payload for every device of the peer and posts it; returns the
// server's sequence number. afterEncrypt, when given, runs between the two.
Result<std::int64_t> deliver(Bridge& b, const Bridge::Refs& r, const std::string& conv,
                             const std::string& peer, const Bytes& payload, std::int64_t ttl,
                             const std::function<void()>& afterEncrypt = {}) {
  std::lock_guard<std::mutex> ordered(b.sendOrder());
  auto envelopes = r.msg->encryptFor(peer, payload);
  if (!envelopes) return std::unexpected(envelopes.error());
  if (afterEncrypt) afterEncrypt();
  return r.api->send(conv, "msg", *envelopes, ttl);
}

// Sends a control payload (a deletion, a clearing) to the chat's peer, then
// applies it to the vault. A failed save is not reported, as for sent texts.
Status sendControl(Bridge& b, const std::string& conv, const Bytes& payload,
                   const std::function<void(Chat&)>& apply) {
  const Bridge::Refs r = b.refs();
  if (!connected(r)) return noConnection();
  const auto target = targetOf(*r.store, conv);
  const std::string peer = target ? target->peer : std::string();
  if (auto sent = deliver(b, r, conv, peer, payload, 0); !sent) {
    return std::unexpected(sent.error());
  }
  (void)r.store->Do([&](Vault& v) -> Status {
    if (auto it = v.Chats.find(conv); it != v.Chats.end()) apply(it->second);
    return {};
  });
  return {};
}

}  // namespace

Result<Answer> Chats(Bridge& b) { return chatList(b, ViewKind::Chats); }

Result<PeerChat> startChatWith(Bridge& b, const std::string& login, bool rewriteLogin) {
  const Bridge::Refs r = b.refs();
  if (!r.api || !r.store) return noConnection();
  auto peer = openPeerChat(*r.api, *r.store, login);
  if (!peer) return std::unexpected(peer.error());
  // A save failure is not reported: the chat is in memory for the next save.
  (void)r.store->Do([&](Vault& v) -> Status {
    fileChat(v, *peer, rewriteLogin);
    return {};
  });
  b.setCurConv(peer->conv);
  return peer;
}

Result<Answer> StartChat(Bridge& b, const std::string& login) {
  if (!connected(b.refs())) return noConnection();
  auto peer = startChatWith(b, login, /*rewriteLogin=*/false);
  if (!peer) return std::unexpected(peer.error());
  return Answer{{"conv", peer->conv}, {"login", peer->login}};
}

Result<Answer> History(Bridge& b, const std::string& convArg) {
  const std::string conv = b.convOrCurrent(convArg);
  b.setCurConv(conv);
  const Bridge::Refs r = b.refs();
  if (!connected(r)) return noConnection();
  if (auto fetched = fetchLatest(r, conv); !fetched) return std::unexpected(fetched.error());

  Answer list = Answer::array();
  for (const Message& m : readChat(*r.store, conv)) list.push_back(messageItem(m, ViewKind::Chats));
  return list;
}

Result<Answer> Send(Bridge& b, const std::string& convArg, const std::string& text) {
  if (trimSpace(text).empty()) return fail("пустое сообщение");
  const std::string conv = b.convOrCurrent(convArg);
  const Bridge::Refs r = b.refs();
  if (!connected(r)) return noConnection();
  const auto target = targetOf(*r.store, conv);
  if (!target) return fail(ErrorKind::NotFound, "чат не открыт");

  const std::int64_t now = nowMs();
  auto seq = deliver(b, r, conv, target->peer, payloadText(text, 0, now, target->ttl), target->ttl);
  if (!seq) return std::unexpected(seq.error());

  Message m;
  m.Seq = *seq;
  m.Mine = true;
  m.Kind = "text";
  m.Body = text;
  m.CreatedAt = now;
  m.ExpiresAt = expiryAfter(now, target->ttl);
  recordSent(*r.store, conv, std::move(m));
  return Answer{{"seq", *seq}};
}

Result<Answer> SendFile(Bridge& b, const std::string& convArg, const std::string& path) {
  const std::string conv = b.convOrCurrent(convArg);
  const Bridge::Refs r = b.refs();
  if (!connected(r)) return noConnection();
  const auto target = targetOf(*r.store, conv);
  if (!target) return fail(ErrorKind::NotFound, "чат не открыт");

  auto data = platform::readWholeFile(path, kMaxSendFile);
  if (!data) return fail(ErrorKind::Io, "не удалось прочитать файл: " + data.error().text);
  if (data->size() > kMaxSendFile) return fail("файл больше 40 МБ");

  const Bytes key = random(32);
  const Bytes n = random(12);  // associated data of the seal, not its nonce
  auto sealed = aesSeal(key, *data, n);
  if (!sealed) return std::unexpected(sealed.error());
  auto attachID = r.api->uploadAttachment(conv, *sealed);
  if (!attachID) return std::unexpected(attachID.error());

  Message m;
  m.Mine = true;
  m.Kind = fileKindOf(path);
  m.AttachID = *attachID;
  m.AttachKey = key;
  m.AttachIV = n;
  m.Name = baseName(path);
  m.Mime = mimeOf(path);
  m.Size = static_cast<std::int64_t>(data->size());
  auto seq = deliver(b, r, conv, target->peer,
                     payloadMedia(m.Kind, m.AttachID, key, m.Name, n, m.Mime, m.Size), target->ttl,
                     [&m] { m.CreatedAt = nowMs(); });
  if (!seq) return std::unexpected(seq.error());

  m.Seq = *seq;
  const std::string kind = m.Kind;
  recordSent(*r.store, conv, std::move(m));
  return Answer{{"kind", kind}, {"seq", *seq}};
}

Result<Answer> SaveAttachment(Bridge& b, const std::string& conv, std::int64_t seq,
                              const std::string& target) {
  const Bridge::Refs r = b.refs();
  if (!connected(r)) return noConnection();
  auto found = findAttachment(r.store.get(), conv, seq);
  if (!found) return std::unexpected(found.error());
  if (trimSpace(target).empty()) return fail("не выбран путь для сохранения");
  auto plain = openAttachment(r.api.get(), *found);
  if (!plain) return std::unexpected(plain.error());
  // The page names the target, but the folder may hold a link or a file
  // someone else prepared: replace the name, never write through it.
  if (auto written = platform::replaceFileExclusively(target, *plain); !written) {
    return std::unexpected(written.error());
  }
  return Answer{{"path", target}};
}

Status DeleteMessage(Bridge& b, const std::string& conv, std::int64_t seq) {
  return sendControl(b, conv, payloadDelete(seq, nowMs()), [seq](Chat& chat) {
    for (Message& m : chat.Messages) {
      if (m.Seq != seq) continue;
      m.Deleted = true;
      m.Body.clear();
    }
  });
}

Status ClearChat(Bridge& b, const std::string& conv) {
  return sendControl(b, conv, payloadClear(nowMs()), [](Chat& chat) { chat.Messages.clear(); });
}

Result<Answer> SetTTL(Bridge& b, const std::string& conv, std::int64_t seconds) {
  const auto s = b.store();
  if (!s) return noConnection();
  Status saved = s->Do([&](Vault& v) -> Status {
    if (auto it = v.Chats.find(conv); it != v.Chats.end()) it->second.TTLSec = seconds;
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return Answer{{"ttl", seconds}};
}

}  // namespace zivra
