#include "bridge/chats.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

#include "core/media.h"
#include "core/text.h"
#include "crypto/crypto_prims.h"
#include "messaging/sync.h"
#include "platform/platform.h"
#include "protocol/payload.h"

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

Status fetchLatest(const Connection& c, const std::string& conv) {
  auto envelopes = c.api->messages(conv, 0, 100);
  if (!envelopes) return std::unexpected(envelopes.error());
  if (c.sync) {
    // One save for the whole page of history, as a poll does.
    for (const EnvelopeDTO& dto : *envelopes) {
      if (isHistoryKind(dto.kind)) c.sync->handleEnvelope(dto, Saving::Later);
    }
    (void)c.store->Flush();
  }
  c.fetched->add(conv);
  return {};
}

std::vector<Message> History(const Connection& c, const std::string& conv) {
  // What sync brings after this is filed by the engine itself; asking the
  // server again on every opening would only decrypt the same envelopes anew.
  // The page still shows what the vault holds when the server cannot be reached.
  if (!c.fetched->contains(conv)) (void)fetchLatest(c, conv);
  return readChat(*c.store, conv);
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

namespace {

// A download holds the whole sealed file and then its plain copy: two at a
// time across the program bound that memory (a page that shows the same big
// picture a dozen times would otherwise hold a dozen of each); a third waits
// for a slot. The last one out hands the freed memory back to the system.
class AttachmentSlot {
 public:
  AttachmentSlot() {
    slots().acquire();
    ++inFlight();
  }
  ~AttachmentSlot() {
    const bool last = --inFlight() == 0;
    slots().release();
    if (last) platform::releaseFreedMemory();
  }
  AttachmentSlot(const AttachmentSlot&) = delete;
  AttachmentSlot& operator=(const AttachmentSlot&) = delete;

 private:
  static std::counting_semaphore<2>& slots() {
    static std::counting_semaphore<2> s(2);
    return s;
  }
  static std::atomic<int>& inFlight() {
    static std::atomic<int> n{0};
    return n;
  }
};

}  // namespace

Result<Bytes> openAttachment(const API* api, const Message& m) {
  if (!api) return fail(ErrorKind::Network, "нет соединения");
  const AttachmentSlot slot;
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

// ---------------------------------------------------------------- operations

// A file that may be sent must also be one that may be downloaded.
static_assert(API::kAttachmentLimit == kMaxSendFile + 28, "sealing adds a 12-byte nonce and a 16-byte tag");

namespace {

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
Result<std::int64_t> deliver(const Connection& c, const std::string& conv, const std::string& peer,
                             const Bytes& payload, std::int64_t ttl,
                             const std::function<void()>& afterEncrypt = {}) {
  std::lock_guard<std::mutex> ordered(*c.sendOrder);
  auto envelopes = c.msg->encryptFor(peer, payload);
  if (!envelopes) return std::unexpected(envelopes.error());
  if (afterEncrypt) afterEncrypt();
  return c.api->send(conv, "msg", *envelopes, ttl);
}

// Sends a control payload (a deletion, a clearing) to the chat's peer, then
// applies it to the vault. A failed save is not reported, as for sent texts.
Status sendControl(const Connection& c, const std::string& conv, const Bytes& payload,
                   const std::function<void(Chat&)>& apply) {
  const auto target = targetOf(*c.store, conv);
  const std::string peer = target ? target->peer : std::string();
  if (auto sent = deliver(c, conv, peer, payload, 0); !sent) return std::unexpected(sent.error());
  (void)c.store->Do([&](Vault& v) -> Status {
    if (auto it = v.Chats.find(conv); it != v.Chats.end()) apply(it->second);
    return {};
  });
  return {};
}

ChatSummary summaryOf(const Chat& chat, std::int64_t now) {
  ChatSummary out{chat.Conv, chat.PeerUID, chat.PeerLogin, std::nullopt, chat.Unread, chat.UpdatedAt, chat.TTLSec};
  const auto shown = std::find_if(chat.Messages.rbegin(), chat.Messages.rend(),
                                  [now](const Message& m) { return !hasExpired(m, now); });
  if (shown != chat.Messages.rend()) out.last = *shown;
  return out;
}

}  // namespace

std::vector<ChatSummary> Chats(const Store& store) {
  std::vector<ChatSummary> out;
  const std::int64_t now = nowMs();
  store.View([&](const Vault& v) {
    for (const auto& [id, chat] : v.Chats) out.push_back(summaryOf(chat, now));
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatSummary& x, const ChatSummary& y) { return x.updatedAt > y.updatedAt; });
  return out;
}

Result<PeerChat> StartChat(const Connection& c, const std::string& login, bool rewriteLogin) {
  auto peer = openPeerChat(*c.api, *c.store, login);
  if (!peer) return std::unexpected(peer.error());
  (void)c.store->Do([&](Vault& v) -> Status {
    fileChat(v, *peer, rewriteLogin);
    return {};
  });
  return peer;
}

Result<std::int64_t> Send(const Connection& c, const std::string& conv, const std::string& text) {
  if (trimSpace(text).empty()) return fail("пустое сообщение");
  const auto target = targetOf(*c.store, conv);
  if (!target) return fail(ErrorKind::NotFound, "чат не открыт");

  const std::int64_t now = nowMs();
  auto seq = deliver(c, conv, target->peer, payloadText(text, 0, now, target->ttl), target->ttl);
  if (!seq) return std::unexpected(seq.error());

  Message m;
  m.Seq = *seq;
  m.Mine = true;
  m.Kind = "text";
  m.Body = text;
  m.CreatedAt = now;
  m.ExpiresAt = expiryAfter(now, target->ttl);
  recordSent(*c.store, conv, std::move(m));
  return *seq;
}

Result<SentFile> SendFile(const Connection& c, const std::string& conv, const std::string& path) {
  const auto target = targetOf(*c.store, conv);
  if (!target) return fail(ErrorKind::NotFound, "чат не открыт");

  auto data = platform::readWholeFile(path, kMaxSendFile);
  if (!data) return fail(ErrorKind::Io, "не удалось прочитать файл: " + data.error().text);
  if (data->size() > kMaxSendFile) return fail("файл больше 40 МБ");

  const Bytes key = random(32);
  const Bytes n = random(12);  // associated data of the seal, not its nonce
  auto sealed = aesSeal(key, *data, n);
  if (!sealed) return std::unexpected(sealed.error());
  auto attachID = c.api->uploadAttachment(conv, *sealed);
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
  auto seq = deliver(c, conv, target->peer,
                     payloadMedia(m.Kind, m.AttachID, key, m.Name, n, m.Mime, m.Size), target->ttl,
                     [&m] { m.CreatedAt = nowMs(); });
  if (!seq) return std::unexpected(seq.error());

  m.Seq = *seq;
  SentFile sent{m.Kind, *seq};
  recordSent(*c.store, conv, std::move(m));
  return sent;
}

Result<std::string> SaveAttachment(const Connection& c, const std::string& conv, std::int64_t seq,
                                   const std::string& target) {
  auto found = findAttachment(c.store.get(), conv, seq);
  if (!found) return std::unexpected(found.error());
  if (trimSpace(target).empty()) return fail("не выбран путь для сохранения");
  auto plain = openAttachment(c.api.get(), *found);
  if (!plain) return std::unexpected(plain.error());
  // The page names the target, but the folder may hold a link or a file
  // someone else prepared: replace the name, never write through it.
  if (auto written = platform::replaceFileExclusively(target, *plain); !written) {
    return std::unexpected(written.error());
  }
  return target;
}

Status DeleteMessage(const Connection& c, const std::string& conv, std::int64_t seq) {
  return sendControl(c, conv, payloadDelete(seq, nowMs()), [seq](Chat& chat) {
    for (Message& m : chat.Messages) {
      if (m.Seq != seq) continue;
      m.Deleted = true;
      m.Body.clear();
    }
  });
}

Status ClearChat(const Connection& c, const std::string& conv) {
  return sendControl(c, conv, payloadClear(nowMs()), [](Chat& chat) { chat.Messages.clear(); });
}

Status SetTTL(Store& store, const std::string& conv, std::int64_t seconds) {
  return store.Do([&](Vault& v) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return fail(ErrorKind::NotFound, "чат не найден");
    it->second.TTLSec = seconds;
    return {};
  });
}

std::int64_t ttlOf(const Store& store, const std::string& conv) {
  std::int64_t sec = 0;
  store.View([&](const Vault& v) {
    if (auto it = v.Chats.find(conv); it != v.Chats.end()) sec = it->second.TTLSec;
  });
  return sec;
}

}  // namespace zivra
