#include "bridge/chats.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>

#include "core/media.h"
#include "core/text.h"
#include "crypto/crypto_prims.h"
#include "messaging/messenger.h"
#include "messaging/sync.h"
#include "platform/platform.h"
#include "protocol/payload.h"
#include "protocol/safety_number.h"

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

std::vector<Message> History(const Connection& c, const std::string& conv, std::optional<std::int64_t> before) {
  // What sync brings after this is filed by the engine itself; asking the
  // server again on every opening would only decrypt the same envelopes anew.
  // The page still shows what the vault holds when the server cannot be reached.
  if (!c.fetched->contains(conv)) (void)fetchLatest(c, conv);
  return readChat(*c.store, conv, before);
}

namespace {

// Positions of one page of a chat of n messages: the newest kHistoryPage
// messages still shown whose order is below `before` (all of them without
// it), sorted as the history is (by order, ties in the order they were
// filed). A page never splits messages of one seq (a key-change notice
// shares the seq of the message before it): the next page asks for those
// below it, so the whole run stays on this one. Two walks over the
// positions, nothing copied; orderOf(i) is message i's historyOrder and
// shown(i) whether it has not expired.
template <class OrderOf, class Shown>
std::vector<std::size_t> pageOf(std::size_t n, OrderOf orderOf, Shown shown, std::optional<std::int64_t> before) {
  using Key = std::pair<std::int64_t, std::size_t>;
  auto wanted = [&](std::size_t i) { return shown(i) && (!before || orderOf(i) < *before); };
  std::vector<Key> newest;  // a min-heap of the best kHistoryPage so far
  newest.reserve(kHistoryPage + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (!wanted(i)) continue;
    newest.emplace_back(orderOf(i), i);
    std::push_heap(newest.begin(), newest.end(), std::greater<>());
    if (newest.size() > kHistoryPage) {
      std::pop_heap(newest.begin(), newest.end(), std::greater<>());
      newest.pop_back();
    }
  }
  if (newest.size() == kHistoryPage) {
    const Key edge = newest.front();
    for (std::size_t i = 0; i < edge.second; ++i) {
      if (orderOf(i) == edge.first && wanted(i)) newest.emplace_back(edge.first, i);
    }
  }
  std::sort(newest.begin(), newest.end());
  std::vector<std::size_t> out;
  out.reserve(newest.size());
  for (const Key& k : newest) out.push_back(k.second);
  return out;
}

// The page's messages, copied. A chat not read yet with nothing expired in
// it is paged by the orders its text keeps, and only the page's messages
// are read, so opening a long chat costs a page, not its history.
std::vector<Message> pageMessages(const ChatMessages& list, std::optional<std::int64_t> before, std::int64_t now) {
  std::vector<Message> out;
  const auto& text = list.text();
  if (text && (text->earliestExpiry == 0 || text->earliestExpiry > now)) {
    const auto page = pageOf(list.size(), [&](std::size_t i) { return text->orders[i]; },
                             [](std::size_t) { return true; }, before);
    out.reserve(page.size());
    for (std::size_t at : page) out.push_back(list.peek(at));
    return out;
  }
  const std::vector<Message>& items = list.items();
  const auto page = pageOf(items.size(), [&](std::size_t i) { return historyOrder(items[i]); },
                           [&](std::size_t i) { return !hasExpired(items[i], now); }, before);
  out.reserve(page.size());
  for (std::size_t at : page) out.push_back(items[at]);
  return out;
}

}  // namespace

std::vector<Message> readChat(Store& store, const std::string& conv, std::optional<std::int64_t> before) {
  std::vector<Message> messages;
  bool unread = false;
  // An expired message may wait for the engine's next poll to leave the vault;
  // it is never shown meanwhile.
  const std::int64_t now = nowMs();
  store.View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    unread = it->second.Unread != 0;
    messages = pageMessages(it->second.Messages, before, now);
  });
  // Reading is no change worth a save of its own: the count goes to the file
  // with the next change, and a chat read twice writes nothing at all.
  if (unread) {
    // The count is the chat's own member: no message is touched, which the
    // chat named from its end says, so that recording the change compares
    // none of them.
    (void)store.Do([&](Vault& v, Touched& touched) -> Status {
      auto it = v.Chats.find(conv);
      if (it == v.Chats.end() || it->second.Unread == 0) return fail(ErrorKind::NotFound, "");
      touched.chat(conv, it->second.Messages.size());
      it->second.Unread = 0;
      return {};
    }, Saving::Later);
  }
  return messages;
}

Result<Message> findAttachment(const Store* store, const std::string& conv, std::int64_t seq) {
  std::optional<Message> found;
  if (store) {
    store->View([&](const Vault& v) {
      auto it = v.Chats.find(conv);
      if (it == v.Chats.end()) return;
      for (const Message& m : it->second.Messages) {
        if (m.Seq == seq && !isSecurityRow(m)) {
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

std::string pausedText(const Chat& chat) {
  return keyChangeNotice(chat) + ". Сверьте его, прежде чем писать.";
}

// The chat's peer and time-to-live; none when the chat is missing or has no peer.
struct Target {
  std::string peer;
  std::int64_t ttl = 0;
  bool paused = false;  // the chat's SendPaused
  std::string pausedText;
};
std::optional<Target> targetOf(const Store& store, const std::string& conv) {
  std::optional<Target> out;
  store.View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it != v.Chats.end() && !it->second.PeerUID.empty()) {
      out = Target{it->second.PeerUID, it->second.TTLSec, it->second.SendPaused, pausedText(it->second)};
    }
  });
  return out;
}

// A paused chat's refusal: the user has to look at the number first.
Status refusePaused(const Target& target) {
  if (!target.paused) return {};
  return fail(ErrorKind::Invalid, target.pausedText);
}

// The message of ours with client id `cid` in the chat; none when either is missing.
std::optional<Message> ownMessage(const Store& store, const std::string& conv, const std::string& cid) {
  std::optional<Message> out;
  store.View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    for (const Message& m : it->second.Messages) {
      if (m.Mine && m.ClientID == cid) out = m;
    }
  });
  return out;
}

// Runs fn on our message with client id `cid`, if the chat still holds it.
// Status NotFound when it does not, so that nothing is marked unsaved.
// Looked for from the newest end: the message a send confirms was just
// written there.
Status changeOwn(Store& store, const std::string& conv, const std::string& cid,
                 const std::function<void(Chat&, std::vector<Message>::iterator)>& fn,
                 Saving when) {
  return store.Do([&](Vault& v, Touched& touched) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return fail(ErrorKind::NotFound, "");
    auto& list = it->second.Messages;
    auto m = std::find_if(list.rbegin(), list.rend(),
                          [&](const Message& x) { return x.Mine && x.ClientID == cid; });
    if (m == list.rend()) return fail(ErrorKind::NotFound, "");
    const auto at = std::prev(m.base());
    touched.chat(conv, static_cast<std::size_t>(at - list.begin()));
    fn(it->second, at);
    return {};
  }, when);
}

// A failed request that got no answer from the server: the line is down, or
// the post left and its answer was lost. Either way the message waits in the
// outbox. Any HTTP status, or a refusal before anything was sent, is a
// definite answer.
bool waitsForLine(const Error& e) { return e.kind == ErrorKind::Network && e.status == 0; }

// Files our message `m` as waiting in the outbox; nothing when the chat is gone.
void fileWaiting(Store& store, const std::string& conv, const Message& m) {
  (void)store.Do([&](Vault& v, Touched& touched) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return fail(ErrorKind::NotFound, "");
    touched.chat(conv, it->second.Messages.size());
    it->second.Messages.push_back(m);
    it->second.UpdatedAt = m.CreatedAt;
    return {};
  });
}

// Encrypts a payload for every device of the peer and posts it; returns the
// server's sequence number. `record` runs in the save that stores the
// sessions, before anything leaves. The caller holds the connection's send
// order.
Result<std::int64_t> deliverOrdered(const Connection& c, const std::string& conv,
                                    const std::string& peer, const Bytes& payload, std::int64_t ttl,
                                    const Messenger::ApplySending& record = {}) {
  auto envelopes = c.msg->encryptFor(peer, payload, record);
  if (!envelopes) return std::unexpected(envelopes.error());
  return c.api->send(conv, "msg", *envelopes, ttl);
}

// Posts our message `cid`, recorded in the vault as unconfirmed: first
// (`fresh` holds it, to be filed in the sessions' save) or again. Answers
// the server's seq and confirms the record, which then starts to expire; on
// a failure that got no answer from the server the record stays (filed now
// if the encryption never got as far as its save), to be sent again under
// the same id, and otherwise a fresh one goes.
Result<std::int64_t> postOwn(const Connection& c, const std::string& conv, const std::string& peer,
                             const Bytes& payload, std::int64_t ttl, const std::string& cid,
                             std::optional<Message> fresh) {
  bool filed = false;
  // Checked again in the sessions' save: the look at the peer's keys that
  // the encryption makes may have paused the chat just now.
  Messenger::ApplySending record = [&](Vault& v, Touched& touched) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return fail(ErrorKind::NotFound, "чат не открыт");
    if (it->second.SendPaused) return fail(ErrorKind::Invalid, pausedText(it->second));
    if (!fresh) return {};
    touched.chat(conv, it->second.Messages.size());
    it->second.Messages.push_back(*fresh);
    it->second.UpdatedAt = fresh->CreatedAt;
    filed = true;
    return {};
  };
  auto seq = deliverOrdered(c, conv, peer, payload, ttl, record);
  if (seq) {
    // The server has the message: a failed save here is the Store's to
    // report and retry, not the sender's.
    const std::int64_t postedAt = nowMs();
    (void)changeOwn(*c.store, conv, cid, [&](Chat&, auto m) {
      m->Seq = *seq;
      m->Unconfirmed = false;
      m->ExpiresAt = ownExpiry(ttl, postedAt);
    }, Saving::Now);
    return *seq;
  }
  if (waitsForLine(seq.error())) {
    if (fresh && !filed) fileWaiting(*c.store, conv, *fresh);
    c.outboxWaiting->store(true);
    return std::unexpected(seq.error());
  }
  if (fresh && filed) {
    (void)changeOwn(*c.store, conv, cid, [](Chat& chat, auto m) {
      chat.Messages.erase(m);
      chat.Index.reset();
    },
                    Saving::Now);
  }
  return std::unexpected(seq.error());
}

// The payload that carries our stored message `m` once more.
Bytes payloadOf(const Message& m, std::int64_t ttl) {
  if (!m.AttachID.empty()) {
    return payloadMedia(m.Kind, m.AttachID, m.AttachKey, m.Name, m.AttachIV, m.Mime, m.Size, m.ClientID);
  }
  return payloadText(m.Body, m.ReplyTo, m.CreatedAt, ttl, m.ClientID);
}

// Where a file that waits in the outbox keeps its sealed bytes until its
// upload: beside the vault, sealed under the key only the vault holds.
constexpr std::string_view kOutboxInfix = ".outbox-";

std::string waitingFileOf(const Store& store, const std::string& cid) {
  return store.path() + std::string(kOutboxInfix) + cid;
}

bool isFileKind(const std::string& kind) {
  return kind == "file" || kind == "image" || kind == "video" || kind == "voice";
}

// Uploads the sealed bytes of our waiting file `m` and files the server's id
// with the message; the bytes then leave the disk. NotFound when they are
// gone (nothing can send the file any more).
Result<std::string> uploadWaiting(const Connection& c, const std::string& conv, const Message& m) {
  const std::string kept = waitingFileOf(*c.store, m.ClientID);
  auto sealed = platform::readWholeFile(kept, API::kAttachmentLimit);
  if (!sealed) return fail(ErrorKind::NotFound, "файл не найден");
  auto attachID = c.api->uploadAttachment(conv, *sealed);
  if (!attachID) return std::unexpected(attachID.error());
  (void)changeOwn(*c.store, conv, m.ClientID, [&](Chat&, auto held) { held->AttachID = *attachID; }, Saving::Now);
  std::error_code ignored;
  std::filesystem::remove(platform::pathOf(kept), ignored);
  return *attachID;
}

// Answers a message we already hold under the caller's client id: its seq
// when the server confirmed it, else the result of posting it again (a file
// that never reached the server is uploaded first).
Result<std::int64_t> sendAgain(const Connection& c, const std::string& conv, const Target& target,
                               const Message& m) {
  if (!m.Unconfirmed) return m.Seq;
  Message out = m;
  if (isFileKind(m.Kind) && m.AttachID.empty()) {
    auto attachID = uploadWaiting(c, conv, m);
    if (!attachID) return std::unexpected(attachID.error());
    out.AttachID = *attachID;
  }
  return postOwn(c, conv, target.peer, payloadOf(out, target.ttl), target.ttl, m.ClientID, std::nullopt);
}

// The client ids of our messages waiting in the chat's outbox, oldest first.
std::vector<std::string> waitingIn(const Store& store, const std::string& conv) {
  std::vector<std::string> out;
  store.View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    for (const Message& m : it->second.Messages) {
      if (m.Mine && m.Unconfirmed) out.push_back(m.ClientID);
    }
  });
  return out;
}

// Sends the chat's waiting messages before a new one, so the peer reads them
// in the order they were written. The caller holds the send order. An error
// when one of them still cannot reach the server: the new one waits too.
Status sendEarlier(const Connection& c, const std::string& conv, const Target& target) {
  for (const std::string& cid : waitingIn(*c.store, conv)) {
    auto held = ownMessage(*c.store, conv, cid);
    if (!held) continue;
    auto sent = sendAgain(c, conv, target, *held);
    if (!sent && waitsForLine(sent.error())) return std::unexpected(sent.error());
  }
  return {};
}

// A client id the page may give: short printable text, since it travels in
// every copy of the message and is kept in the vault.
bool validClientID(const std::string& cid) {
  if (cid.empty() || cid.size() > 64) return false;
  return std::all_of(cid.begin(), cid.end(), [](char ch) { return ch > ' ' && ch < 0x7f; });
}

// Sends a control payload (a deletion, a clearing) to the chat's peer, then
// applies it to the vault; apply answers the position of the first message
// it changed (the chat's size for none). The sessions are saved before the
// post; a failed save of the change itself is the Store's to report.
Status sendControl(const Connection& c, const std::string& conv, const Bytes& payload,
                   const std::function<std::size_t(Chat&)>& apply) {
  const auto target = targetOf(*c.store, conv);
  const std::string peer = target ? target->peer : std::string();
  {
    std::lock_guard<std::mutex> ordered(*c.sendOrder);
    if (auto sent = deliverOrdered(c, conv, peer, payload, 0); !sent) return std::unexpected(sent.error());
  }
  (void)c.store->Do([&](Vault& v, Touched& touched) -> Status {
    if (auto it = v.Chats.find(conv); it != v.Chats.end()) touched.chat(conv, apply(it->second));
    return {};
  });
  return {};
}

// A text of ours the server has numbered, still there to be changed.
bool isOwnText(const Message& m, std::int64_t seq) {
  return m.Mine && !m.Deleted && !m.Unconfirmed && m.Seq == seq && seq > 0 && m.Kind == "text";
}

// The length of the longest start of `text` that ends with a whole UTF-8
// character.
std::size_t wholeCharacters(std::string_view text) {
  std::size_t lead = text.size();
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return 0;
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
  return lead - 1 + length <= text.size() ? text.size() : lead - 1;
}

// What a quote needs of a message: who wrote it, what it is and the start
// of its words; an attachment's key and a long text stay where they are.
constexpr std::size_t kQuoteBytes = 200;
Message quoteOf(const Message& m) {
  Message q;
  q.Seq = m.Seq;
  q.Mine = m.Mine;
  q.Kind = m.Kind;
  q.Deleted = m.Deleted;
  q.Name = m.Name;
  q.Body = m.Body.substr(0, kQuoteBytes);
  // Never half a character: a last one cut short goes whole.
  if (m.Body.size() > kQuoteBytes) q.Body.resize(wholeCharacters(q.Body));
  return q;
}

ChatSummary summaryOf(const Chat& chat, std::int64_t now) {
  ChatSummary out{chat.Conv, chat.PeerUID, chat.PeerLogin, std::nullopt, chat.Unread, chat.UpdatedAt, chat.TTLSec,
                  chat.Verified, chat.KeyChanged, chat.SendPaused};
  // A key-change notice is said in the history, never as the chat's last
  // word. Looked for from the newest one by one, so the list of chats reads
  // no chat's whole history.
  for (std::size_t i = chat.Messages.size(); i-- > 0;) {
    Message m = chat.Messages.peek(i);
    if (!hasExpired(m, now) && !isSecurityRow(m)) {
      out.last = std::move(m);
      break;
    }
  }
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

std::string newClientID() { return hexOf(random(16)); }

std::vector<std::string> outboxFilesOf(const std::string& vault) {
  namespace fs = std::filesystem;
  const fs::path path = platform::pathOf(vault);
  const std::string prefix = platform::textOfPath(path.filename()) + std::string(kOutboxInfix);
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::textOfPath(it->path().filename());
    if (name.starts_with(prefix)) out.push_back(vault + name.substr(prefix.size() - kOutboxInfix.size()));
  }
  return out;
}

std::int64_t ownExpiry(std::int64_t ttl, std::int64_t postedAt) {
  return expiryAfter(postedAt, ttl == 0 ? kServerDefaultTTL : ttl);
}

OutboxRound SendWaiting(const Connection& c) {
  OutboxRound out;
  c.outboxWaiting->store(false);
  // Oldest first across chats; each chat's own order is its list's.
  struct Waiting {
    std::string conv;
    std::string cid;
    std::int64_t at = 0;
  };
  std::vector<Waiting> waiting;
  c.store->View([&](const Vault& v) {
    for (const auto& [conv, chat] : v.Chats) {
      // A chat not read since the open is looked at only when its text holds
      // an unconfirmed message (the one order historyOrder gives them):
      // reading every chat would undo what reading them lazily saves.
      if (const auto& text = chat.Messages.text();
          text && std::ranges::find(text->orders, std::numeric_limits<std::int64_t>::max()) == text->orders.end()) {
        continue;
      }
      for (const Message& m : chat.Messages) {
        if (m.Mine && m.Unconfirmed) waiting.push_back({conv, m.ClientID, m.CreatedAt});
      }
    }
  });
  std::stable_sort(waiting.begin(), waiting.end(), [](const Waiting& x, const Waiting& y) { return x.at < y.at; });
  std::set<std::string> held;  // chats whose next message was refused
  for (const Waiting& w : waiting) {
    if (held.contains(w.conv)) continue;
    auto sent = Resend(c, w.conv, w.cid);
    if (sent) {
      out.sent.insert(w.conv);
      continue;
    }
    if (waitsForLine(sent.error())) {
      out.lineDown = true;
      c.outboxWaiting->store(true);
      break;
    }
    held.insert(w.conv);
  }
  return out;
}

Result<std::int64_t> Send(const Connection& c, const std::string& conv, const std::string& text,
                          const std::string& cid, std::int64_t replyTo) {
  if (trimSpace(text).empty()) return fail("пустое сообщение");
  if (!cid.empty() && !validClientID(cid)) return fail("неверный идентификатор сообщения");
  const auto target = targetOf(*c.store, conv);
  if (!target) return fail(ErrorKind::NotFound, "чат не открыт");
  if (auto open = refusePaused(*target); !open) return std::unexpected(open.error());

  Message m;
  m.Mine = true;
  m.Kind = "text";
  m.Body = text;
  m.ClientID = cid.empty() ? newClientID() : cid;
  m.Unconfirmed = true;
  m.ReplyTo = std::max<std::int64_t>(replyTo, 0);
  // Under the send order, so that two calls with one id never both post it anew.
  std::lock_guard<std::mutex> ordered(*c.sendOrder);
  if (auto held = ownMessage(*c.store, conv, m.ClientID)) return sendAgain(c, conv, *target, *held);
  m.CreatedAt = nowMs();
  if (auto earlier = sendEarlier(c, conv, *target); !earlier) {
    fileWaiting(*c.store, conv, m);
    return std::unexpected(earlier.error());
  }
  const Bytes payload = payloadOf(m, target->ttl);
  const std::string id = m.ClientID;  // m is moved into the call
  return postOwn(c, conv, target->peer, payload, target->ttl, id, std::move(m));
}

Result<std::int64_t> Resend(const Connection& c, const std::string& conv, const std::string& cid) {
  const auto target = targetOf(*c.store, conv);
  if (!target) return fail(ErrorKind::NotFound, "чат не открыт");
  if (auto open = refusePaused(*target); !open) return std::unexpected(open.error());
  std::lock_guard<std::mutex> ordered(*c.sendOrder);
  auto held = cid.empty() ? std::nullopt : ownMessage(*c.store, conv, cid);
  if (!held) return fail(ErrorKind::NotFound, "сообщение не найдено");
  return sendAgain(c, conv, *target, *held);
}

Result<SentFile> SendFile(const Connection& c, const std::string& conv, const std::string& path) {
  const auto target = targetOf(*c.store, conv);
  if (!target) return fail(ErrorKind::NotFound, "чат не открыт");
  if (auto open = refusePaused(*target); !open) return std::unexpected(open.error());

  auto data = platform::readWholeFile(path, kMaxSendFile);
  if (!data) return fail(ErrorKind::Io, "не удалось прочитать файл: " + data.error().text);
  return SendFileBytes(c, conv, baseName(path), *data);
}

Result<SentFile> SendFileBytes(const Connection& c, const std::string& conv, const std::string& name,
                               const Bytes& data) {
  const auto target = targetOf(*c.store, conv);
  if (!target) return fail(ErrorKind::NotFound, "чат не открыт");
  if (auto open = refusePaused(*target); !open) return std::unexpected(open.error());
  if (data.size() > kMaxSendFile) return fail("файл больше 40 МБ");
  const std::string shownName = trimSpace(baseName(name)).empty() ? std::string("файл") : baseName(name);

  const Bytes key = random(32);
  const Bytes n = random(12);  // associated data of the seal, not its nonce
  auto sealed = aesSeal(key, data, n);
  if (!sealed) return std::unexpected(sealed.error());
  auto attachID = c.api->uploadAttachment(conv, *sealed);
  if (!attachID && !waitsForLine(attachID.error())) return std::unexpected(attachID.error());

  Message m;
  m.Mine = true;
  m.Kind = fileKindOf(shownName);
  m.AttachID = attachID ? *attachID : std::string();
  m.AttachKey = key;
  m.AttachIV = n;
  m.Name = shownName;
  m.Mime = mimeOf(shownName);
  m.Size = static_cast<std::int64_t>(data.size());
  m.ClientID = newClientID();
  m.Unconfirmed = true;
  std::lock_guard<std::mutex> ordered(*c.sendOrder);
  m.CreatedAt = nowMs();
  // No line for the upload: the sealed file waits beside the vault and the
  // message in the outbox, to go up and out when the server answers again.
  if (!attachID) {
    if (auto kept = platform::writeOwnerOnlyFile(waitingFileOf(*c.store, m.ClientID), *sealed); !kept) {
      return std::unexpected(attachID.error());
    }
    fileWaiting(*c.store, conv, m);
    c.outboxWaiting->store(true);
    return std::unexpected(attachID.error());
  }
  if (auto earlier = sendEarlier(c, conv, *target); !earlier) {
    fileWaiting(*c.store, conv, m);
    return std::unexpected(earlier.error());
  }
  const Bytes payload = payloadOf(m, target->ttl);
  const std::string kind = m.Kind, cid = m.ClientID;
  auto seq = postOwn(c, conv, target->peer, payload, target->ttl, cid, std::move(m));
  if (!seq) return std::unexpected(seq.error());
  return SentFile{kind, *seq};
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
  // A message sent again after a lost answer has the seq of its last post
  // here, while the peer kept its first copy: the client id names it there.
  std::string cid;
  c.store->View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    for (const Message& m : it->second.Messages) {
      if (m.Seq == seq && m.Mine) cid = m.ClientID;
    }
  });
  return sendControl(c, conv, payloadDelete(seq, nowMs(), cid), [seq](Chat& chat) {
    std::size_t first = chat.Messages.size();
    for (std::size_t i = 0; i < chat.Messages.size(); ++i) {
      Message& m = chat.Messages[i];
      if (m.Seq != seq || isSecurityRow(m)) continue;
      m.Deleted = true;
      m.Body.clear();
      first = std::min(first, i);
    }
    return first;
  });
}

Status EditMessage(const Connection& c, const std::string& conv, std::int64_t seq, const std::string& text) {
  if (trimSpace(text).empty()) return fail("пустое сообщение");
  bool ours = false;
  c.store->View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    ours = std::any_of(it->second.Messages.begin(), it->second.Messages.end(), [&](const Message& m) {
      return isOwnText(m, seq);
    });
  });
  if (!ours) return fail(ErrorKind::NotFound, "сообщение не найдено");
  return sendControl(c, conv, payloadEdit(seq, text, nowMs()), [&](Chat& chat) {
    std::size_t first = chat.Messages.size();
    for (std::size_t i = 0; i < chat.Messages.size(); ++i) {
      Message& m = chat.Messages[i];
      if (!isOwnText(m, seq)) continue;
      m.Body = text;
      m.Edited = true;
      first = std::min(first, i);
    }
    return first;
  });
}

Status Typing(const Connection& c, const std::string& conv) {
  const auto target = targetOf(*c.store, conv);
  if (!target) return fail(ErrorKind::NotFound, "чат не открыт");
  if (auto open = refusePaused(*target); !open) return std::unexpected(open.error());
  std::lock_guard<std::mutex> ordered(*c.sendOrder);
  auto sent = deliverOrdered(c, conv, target->peer, payloadTyping(nowMs()), 0);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::map<std::int64_t, Message> Quoted(const Store& store, const std::string& conv,
                                       const std::vector<Message>& page) {
  std::map<std::int64_t, Message> out;
  for (const Message& m : page) {
    if (m.ReplyTo > 0) out.emplace(m.ReplyTo, Message{});
  }
  if (out.empty()) return out;
  std::set<std::int64_t> found;
  store.View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    const std::int64_t now = nowMs();
    for (const Message& m : it->second.Messages) {
      auto q = out.find(m.Seq);
      if (q == out.end() || isSecurityRow(m) || hasExpired(m, now) || m.Unconfirmed) continue;
      q->second = quoteOf(m);
      found.insert(m.Seq);
    }
  });
  std::erase_if(out, [&](const auto& entry) { return !found.contains(entry.first); });
  return out;
}

Status ClearChat(const Connection& c, const std::string& conv) {
  return sendControl(c, conv, payloadClear(nowMs()), [](Chat& chat) {
    chat.Messages.clear();
    chat.Index.reset();
    return std::size_t{0};
  });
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

// ---- The safety number ----

namespace {

// What the number needs from the vault, copied so the server is asked
// without the vault lock held.
struct SafetyInputs {
  std::string ownUID;
  std::int64_t ownDevice = 0;
  DeviceKeys ownKeys;
  std::string peerUID;
};

Result<SafetyInputs> safetyInputs(const Store& store, const std::string& conv) {
  Result<SafetyInputs> out = fail(ErrorKind::NotFound, "чат не найден");
  store.View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end() || it->second.PeerUID.empty()) return;
    if (!v.Keys) {
      out = fail(ErrorKind::Invalid, "нет ключей устройства");
      return;
    }
    out = SafetyInputs{v.UID, v.Device, *v.Keys, it->second.PeerUID};
  });
  return out;
}

}  // namespace

Result<ChatSafety> SafetyNumber(const Connection& c, const std::string& conv) {
  auto in = safetyInputs(*c.store, conv);
  if (!in) return std::unexpected(in.error());
  auto ownListed = c.api->fetchBundles(in->ownUID);
  if (!ownListed) return std::unexpected(ownListed.error());
  auto peerListed = c.api->fetchBundles(in->peerUID);
  if (!peerListed) return std::unexpected(peerListed.error());

  // The user compares what this device really encrypts with.
  const std::vector<DeviceIdentity> own = ownKeyList(in->ownDevice, in->ownKeys, *ownListed);
  const std::vector<DeviceIdentity> peer = peerKeyList(*peerListed);

  // The lists shown are compared with those seen before like any others, so
  // the mark and the notices below follow what the user is shown.
  c.msg->noteOwnDevices(*ownListed);
  c.msg->notePeerDevices(in->peerUID, *peerListed);
  ChatSafety out{safetyNumber(in->ownUID, own, in->peerUID, peer), false, 0, peer.size(), 0};
  bool seen = false;
  c.store->View([&](const Vault& v) {
    out.ownDeviceAt = v.OwnDeviceAt;
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    out.verified = it->second.Verified;
    out.changedAt = it->second.KeyChangedAt;
    seen = it->second.KeyChanged;
  });
  // Looking at the number is seeing the change; the vault is written only
  // when there was one to see.
  if (seen) {
    (void)c.store->Do([&](Vault& v) {
      if (auto it = v.Chats.find(conv); it != v.Chats.end()) it->second.KeyChanged = false;
      return Status{};
    });
  }
  return out;
}

Status SetVerified(Store& store, const std::string& conv, bool verified) {
  return store.Do([&](Vault& v) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return fail(ErrorKind::NotFound, "чат не найден");
    it->second.Verified = verified;
    // Marked or unmarked, the user has seen the number and decided.
    it->second.KeyChanged = false;
    it->second.SendPaused = false;
    return {};
  });
}

}  // namespace zivra
