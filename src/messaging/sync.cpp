#include "messaging/sync.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "platform/log.h"

namespace zivra {
namespace {

bool isAttachmentKind(const std::string& ty) {
  return ty == "file" || ty == "image" || ty == "video" || ty == "voice";
}

// senderUID: who wrote it as the session names its peer, so that only that
// account can edit it later.
Message messageOf(const EnvelopeDTO& dto, const std::string& senderUID, const Payload& p,
                  std::int64_t now) {
  Message m;
  m.Seq = dto.seq;
  m.Mine = false;
  m.Sender = senderUID;
  m.Kind = p.ty;
  m.Body = p.body;
  m.ClientID = p.cid;
  m.ReplyTo = p.replyTo;
  m.CreatedAt = dto.created_at != 0 ? dto.created_at : now;
  if (isAttachmentKind(p.ty)) {
    m.AttachID = p.id;
    m.AttachKey = p.k;
    m.AttachIV = p.n;
    m.Name = p.name;
    m.Mime = p.mime;
    m.Size = p.size;
  }
  if (dto.expires_at > 0) {
    m.ExpiresAt = dto.expires_at;
  } else if (p.ttl > 0) {
    m.ExpiresAt = expiryAfter(now, p.ttl);
  }
  return m;
}

Chat* chatOf(Vault& v, const std::string& conv) {
  auto it = v.Chats.find(conv);
  return it == v.Chats.end() ? nullptr : &it->second;
}

}  // namespace

bool hasExpired(const Message& m, std::int64_t now) { return m.ExpiresAt != 0 && m.ExpiresAt <= now; }

namespace {
// Each chat knows its earliest expiry, so a second with nothing due costs a
// look per chat, never one per message.
bool dueInChat(const Chat& chat, std::int64_t now) {
  const std::int64_t earliest = chat.Index.earliestExpiry(chat.Messages);
  return earliest != 0 && earliest <= now;
}

bool anyExpired(const Vault& v, std::int64_t now) {
  return std::any_of(v.Chats.begin(), v.Chats.end(), [now](const auto& entry) { return dueInChat(entry.second, now); });
}
}  // namespace

ChangedChats dropExpired(Vault& v, std::int64_t now, Touched* touched) {
  ChangedChats dropped;
  for (auto& [id, chat] : v.Chats) {
    if (!dueInChat(chat, now)) continue;
    auto& list = chat.Messages;
    const auto expired = [now](const Message& m) { return hasExpired(m, now); };
    const auto first = std::find_if(list.begin(), list.end(), expired);
    const auto from = static_cast<std::size_t>(first - list.begin());
    const std::size_t before = list.size();
    list.erase(std::remove_if(first, list.end(), expired), list.end());
    chat.Index.reset();
    if (list.size() == before) continue;
    if (touched) touched->chat(id, from);
    dropped.insert(id);
    const auto received = std::count_if(chat.Messages.begin(), chat.Messages.end(),
                                        [](const Message& m) { return !m.Mine && !isSecurityRow(m); });
    chat.Unread = std::min<std::int64_t>(chat.Unread, received);
  }
  return dropped;
}

bool isHistoryKind(std::string_view kind) {
  return kind == "msg" || kind == "edit" || kind == "clear" || kind == "delete";
}

SyncEngine::SyncEngine(std::shared_ptr<API> api, std::shared_ptr<Messenger> msg,
                       std::shared_ptr<Store> store, OnUpdate onUpdate,
                       Clock::duration interval)
    : api(std::move(api)),
      msg(std::move(msg)),
      store(std::move(store)),
      onUpdate(std::move(onUpdate)),
      interval(std::max<Clock::duration>(interval, std::chrono::milliseconds(1))) {
  this->store->View([&](const Vault& v) { cursor = v.SyncCursor; });
}

SyncEngine::~SyncEngine() { Stop(); }

void SyncEngine::Start() {
  std::lock_guard workerLock(workerMu);
  {
    std::lock_guard lock(mu);
    if (closed || worker.joinable()) return;
  }
  worker = std::thread([this] { run(); });
  expirer = std::thread([this] { runExpiry(); });
}

void SyncEngine::Stop() {
  // Raised before the lock: a poll stuck on a silent server gives the lock
  // back as soon as its request is aborted, not after the request's time-out.
  stopping.request_stop();
  {
    std::lock_guard lock(mu);  // waits for a running poll
    closed = true;
  }
  stop.notify_all();
  {
    std::lock_guard lock(expiryMu);
    expiryStopped = true;
  }
  expiryWake.notify_all();
  std::lock_guard workerLock(workerMu);
  const auto self = std::this_thread::get_id();
  if (worker.joinable() && worker.get_id() != self) worker.join();
  if (expirer.joinable() && expirer.get_id() != self) expirer.join();
}

void SyncEngine::setOnReach(std::function<void(bool reached)> cb) {
  std::lock_guard lock(mu);
  onReach = std::move(cb);
}

void SyncEngine::noteReach(const Result<SyncResponse>& answer) {
  // A failure without an HTTP status got nothing from the server: no
  // connection, or a body that is not the server's (a captive portal answers
  // in its place). An aborted request is the engine or its client going away.
  const bool noAnswer = !answer && answer.error().kind == ErrorKind::Network && answer.error().status == 0;
  if (noAnswer && (stopping.stop_requested() || api->cancelled())) return;
  const bool now = !noAnswer;
  if (reached == now) return;
  reached = now;
  if (onReach) onReach(now);
}

std::int64_t SyncEngine::currentCursor() const {
  std::lock_guard lock(mu);
  return cursor;
}

void SyncEngine::run() {
  // Nothing a poll throws may end the thread or the program; the poll is
  // simply over and the next one comes at its time.
  auto guardedTick = [this] {
    try {
      return tick();
    } catch (const std::exception&) {
      return false;
    }
  };
  auto due = Clock::now();
  bool more = guardedTick();
  std::unique_lock lock(mu);
  for (;;) {
    if (more) {
      // Catching up: the server may hold pages more, and the client cannot
      // know its page size, so a cursor that moved means "ask again now".
      // One that did not (an answer of envelopes already seen) waits its
      // interval, however often the server repeats itself.
      due = Clock::now();
    } else {
      due += interval;
      auto now = Clock::now();
      // Like a ticker that holds one pending tick: after an overrun the next
      // poll runs at once and the intervals missed meanwhile are dropped.
      if (due <= now) due += ((now - due) / interval) * interval;
    }
    if (stop.wait_until(lock, due, [this] { return closed; })) return;
    lock.unlock();
    more = guardedTick();
    lock.lock();
  }
}

void SyncEngine::runExpiry() {
  std::unique_lock lock(expiryMu);
  while (!expiryStopped) {
    lock.unlock();
    try {
      expire();
    } catch (const std::exception&) {
      // A failed round costs nothing but a second's delay.
    }
    lock.lock();
    expiryWake.wait_for(lock, kExpiryInterval, [this] { return expiryStopped; });
  }
}

void SyncEngine::expire() {
  const std::int64_t now = nowMs();
  bool expiring = false;
  store->View([&](const Vault& v) { expiring = anyExpired(v, now); });
  if (!expiring) return;
  ChangedChats dropped;
  (void)store->Do([&](Vault& v, Touched& touched) {
    dropped = dropExpired(v, now, &touched);
    return Status{};
  });
  tell(dropped);
}

void SyncEngine::tell(const ChangedChats& changed) {
  if (changed.empty() || !onUpdate) return;
  std::lock_guard lock(updateMu);
  onUpdate(changed);
}

bool SyncEngine::tick() {
  std::lock_guard lock(mu);
  if (stopping.stop_requested()) return false;
  const std::int64_t before = cursor;
  auto answer = api->sync(cursor, stopping.get_token());
  noteReach(answer);
  if (!answer) return false;
  checkOwnDevices();
  Poll poll;
  // The cursor follows the envelopes carried, each one's id whatever its
  // kind or fate; next_cursor is never taken beyond them (a server that
  // names a far cursor would otherwise hide all that comes before it), so it
  // adds nothing the walk does not.
  for (const EnvelopeDTO& dto : answer->messages) {
    if (dto.id < 1) continue;
    if (isHistoryKind(dto.kind)) receive(dto, poll);
    cursor = std::max(cursor, dto.id);
  }
  if (!answer->messages.empty()) retryHeld(poll);
  boundHeld(poll);
  // One save takes the envelopes' changes, what is held, the notices and the
  // cursor together; nothing new, nothing written.
  if (cursor > before) {
    const std::int64_t reached = cursor;
    (void)store->Do([&](Vault& v, Touched&) {
      v.SyncCursor = std::max(v.SyncCursor, reached);
      return Status{};
    });
  } else {
    (void)store->Flush();
  }
  KeyNotes notes = msg->takeKeyNotes();
  poll.changed.merge(notes.changed);
  tell(poll.changed);
  if (notes.newDeviceAt != 0 && onOwnDevice) onOwnDevice(notes.newDeviceAt);
  if (onAnswered) onAnswered();
  return cursor > before;
}

void SyncEngine::checkOwnDevices() {
  const auto now = Clock::now();
  if (ownDue && now < *ownDue) return;
  // A failed look is tried again sooner, but not at every poll: a server
  // that refuses it would otherwise be asked every couple of seconds.
  ownDue = now + (msg->checkOwnDevices() ? kOwnDevicesInterval : kOwnDevicesRetry);
}

void SyncEngine::setOnOwnDevice(std::function<void(std::int64_t at)> fn) {
  std::lock_guard lock(mu);
  onOwnDevice = std::move(fn);
}

void SyncEngine::setOnAnswered(std::function<void()> fn) {
  std::lock_guard lock(mu);
  onAnswered = std::move(fn);
}

void SyncEngine::receive(const EnvelopeDTO& dto, Poll& poll) {
  const Outcome what = open(dto, Saving::Later);
  switch (what) {
    case Outcome::Changed: poll.changed.insert(dto.conv); break;
    case Outcome::Unchanged: break;
    case Outcome::NotYet: hold(dto); break;
    case Outcome::Unreadable:
      if (!openedBefore(dto)) notice(dto, what, poll);
      break;
    case Outcome::TooLarge: notice(dto, what, poll); break;
  }
}

namespace {

HeldEnvelope heldOf(const EnvelopeDTO& dto, std::int64_t now) {
  return HeldEnvelope{dto.id,   dto.conv,    dto.seq,        dto.sender,     dto.sender_device,
                      dto.kind, dto.content, dto.created_at, dto.expires_at, now};
}

EnvelopeDTO envelopeOf(const HeldEnvelope& h) {
  return EnvelopeDTO{h.ID, h.Conv, h.Seq, h.Sender, h.SenderDevice, h.Kind, h.Content, h.CreatedAt, h.ExpiresAt};
}

bool byID(const HeldEnvelope& a, const HeldEnvelope& b) { return a.ID < b.ID; }

}  // namespace

void SyncEngine::hold(const EnvelopeDTO& dto) {
  (void)store->Do([&](Vault& v, Touched&) {
    // The same envelope may come again (a poll whose save was lost).
    auto at = std::lower_bound(v.Held.begin(), v.Held.end(), HeldEnvelope{.ID = dto.id}, byID);
    if (at == v.Held.end() || at->ID != dto.id) v.Held.insert(at, heldOf(dto, nowMs()));
    return Status{};
  }, Saving::Later);
}

void SyncEngine::retryHeld(Poll& poll) {
  std::vector<HeldEnvelope> held;
  store->View([&](const Vault& v) { held = v.Held; });
  std::set<std::int64_t> settled;
  for (const HeldEnvelope& h : held) {
    const EnvelopeDTO dto = envelopeOf(h);
    const Outcome what = open(dto, Saving::Later);
    if (what == Outcome::NotYet) continue;
    settled.insert(h.ID);
    if (what == Outcome::Changed) poll.changed.insert(dto.conv);
    else if (what == Outcome::TooLarge || (what == Outcome::Unreadable && !openedBefore(dto))) notice(dto, what, poll);
  }
  if (settled.empty()) return;
  (void)store->Do([&](Vault& v, Touched&) {
    std::erase_if(v.Held, [&](const HeldEnvelope& h) { return settled.contains(h.ID); });
    return Status{};
  }, Saving::Later);
}

void SyncEngine::boundHeld(Poll& poll) {
  const std::int64_t now = nowMs();
  std::vector<HeldEnvelope> dropped;
  bool over = false;
  auto heldBytes = [](const std::vector<HeldEnvelope>& held) {
    std::size_t total = 0;
    for (const HeldEnvelope& h : held) total += h.Content.size();
    return total;
  };
  store->View([&](const Vault& v) {
    over = v.Held.size() > kMostHeld || heldBytes(v.Held) > kMostHeldBytes ||
           std::any_of(v.Held.begin(), v.Held.end(), [&](const HeldEnvelope& h) { return now - h.HeldAt > kHoldFor; });
  });
  if (!over) return;
  (void)store->Do([&](Vault& v, Touched&) {
    auto stale = std::stable_partition(v.Held.begin(), v.Held.end(),
                                       [&](const HeldEnvelope& h) { return now - h.HeldAt > kHoldFor; });
    std::move(v.Held.begin(), stale, std::back_inserter(dropped));
    v.Held.erase(v.Held.begin(), stale);
    // Beyond the bound the oldest go first: held the longest, the least
    // likely ever to open.
    // Every held envelope is rewritten with each save, so their bytes are
    // bounded too.
    std::size_t bytes = heldBytes(v.Held);
    std::size_t excess = v.Held.size() > kMostHeld ? v.Held.size() - kMostHeld : 0;
    for (std::size_t i = 0; i < excess; ++i) bytes -= v.Held[i].Content.size();
    while (excess < v.Held.size() && bytes > kMostHeldBytes) bytes -= v.Held[excess++].Content.size();
    const auto cut = v.Held.begin() + static_cast<std::ptrdiff_t>(excess);
    std::move(v.Held.begin(), cut, std::back_inserter(dropped));
    v.Held.erase(v.Held.begin(), cut);
    return Status{};
  }, Saving::Later);
  for (const HeldEnvelope& h : dropped) notice(envelopeOf(h), Outcome::Unreadable, poll);
}

namespace {
constexpr std::string_view kNoticeKind = "notice";
}  // namespace

void SyncEngine::notice(const EnvelopeDTO& dto, Outcome what, Poll& poll) {
  // A notice needs a chat to stand in; an envelope naming none has nowhere.
  if (dto.conv.empty()) return;
  const std::string login = peerLogin(dto.sender);  // outside the vault lock: it may ask the server
  const std::string who = "@" + (login.empty() ? std::string("?") : login);
  const std::string text = what == Outcome::TooLarge ? "сообщение от " + who + " слишком большое, оно не сохранено"
                                                     : "не удалось расшифровать сообщение от " + who;
  const std::int64_t now = nowMs();
  bool filed = false;
  (void)store->Do([&](Vault& v, Touched& touched) {
    auto [it, created] = v.Chats.try_emplace(dto.conv);
    Chat& chat = it->second;
    touched.chat(dto.conv, chat.Messages.size());
    if (created) {
      chat.Conv = dto.conv;
      chat.PeerUID = dto.sender;
    }
    if (chat.PeerLogin.empty()) chat.PeerLogin = login;
    // The same envelope may come again (a poll whose save was lost): one notice.
    const auto same = chat.Index.receivedWithSeq(chat.Messages, dto.seq);
    const bool said = std::any_of(same.begin(), same.end(), [&](std::size_t at) {
      const Message& m = chat.Messages[at];
      return m.Kind == kNoticeKind && m.Body == text;
    });
    if (said) return Status{};
    Message m;
    m.Seq = dto.seq;
    m.Kind = std::string(kNoticeKind);
    m.Body = text;
    m.CreatedAt = now;
    chat.Messages.push_back(std::move(m));
    chat.Unread += 1;
    chat.UpdatedAt = now;
    filed = true;
    return Status{};
  }, Saving::Later);
  if (filed) poll.changed.insert(dto.conv);
}

bool SyncEngine::openedBefore(const EnvelopeDTO& dto) {
  {
    std::lock_guard lock(openedMu);
    if (opened.contains(dto.id)) return true;
  }
  // Opened in an earlier run: its message is in the chat already.
  bool there = false;
  store->View([&](const Vault& v) {
    auto it = v.Chats.find(dto.conv);
    if (it == v.Chats.end()) return;
    const Chat& chat = it->second;
    const auto same = chat.Index.receivedWithSeq(chat.Messages, dto.seq);
    there = std::any_of(same.begin(), same.end(),
                        [&](std::size_t at) { return chat.Messages[at].Kind != kNoticeKind; });
  });
  return there;
}

namespace {

// Only the author's own words may be rewritten. A message this account
// wrote, from this device or another of its own, is this account's; one
// received before senders were kept is taken as the peer's.
void applyEdit(Vault& v, Touched& touched, const std::string& conv, const std::string& editorUID,
               std::int64_t seq, const std::string& body) {
  Chat* chat = chatOf(v, conv);
  if (!chat) return;
  auto byAuthor = [&](const Message& m) {
    if (isSecurityRow(m)) return false;
    if (m.Mine) return editorUID == v.UID;
    if (!m.Sender.empty()) return editorUID == m.Sender;
    return editorUID != v.UID;
  };
  for (std::size_t i = 0; i < chat->Messages.size(); ++i) {
    Message& m = chat->Messages[i];
    if (m.Seq != seq || !byAuthor(m)) continue;
    m.Body = body;
    m.Edited = true;
    touched.chat(conv, i);
  }
}

// Only the author's own messages may be taken away, and never one this
// device wrote: a peer (or a server posing as one) cannot erase what this
// account said. One received before senders were kept is taken as the
// peer's. Found by seq, or by the deleter's client id: a message its author
// sent twice (the answer to the first post was lost) is filed here under the
// seq of the copy that came first, which need not be the one the author kept.
void applyDelete(Vault& v, Touched& touched, const std::string& conv, std::int64_t seq, const std::string& cid,
                 const std::string& deleterUID) {
  Chat* chat = chatOf(v, conv);
  if (!chat) return;
  auto byDeleter = [&](const Message& m) {
    if (m.Mine || isSecurityRow(m)) return false;
    if (!m.Sender.empty()) return m.Sender == deleterUID;
    return deleterUID != v.UID;
  };
  for (std::size_t i = 0; i < chat->Messages.size(); ++i) {
    Message& m = chat->Messages[i];
    if (!byDeleter(m)) continue;
    const bool sameClientID = !cid.empty() && m.ClientID == cid && m.Sender == deleterUID;
    if (m.Seq != seq && !sameClientID) continue;
    touched.chat(conv, i);
    m.Deleted = true;
    m.Body.clear();
    m.AttachID.clear();
  }
}

void applyClear(Vault& v, Touched& touched, const std::string& conv) {
  if (Chat* chat = chatOf(v, conv)) {
    touched.chat(conv, 0);
    chat->Messages.clear();
    chat->Index.reset();
  }
}

// Files a new message in its chat, made on first sight; a message seen
// before is not filed twice: the same seq from the peer, or the same client
// id from the same sender (the sender posted it again after losing the
// server's answer, and the server gave the copy a seq of its own).
Chat& applyNew(Vault& v, Touched& touched, const EnvelopeDTO& dto, const std::string& senderUID,
               const Payload& p, std::int64_t now) {
  auto [it, created] = v.Chats.try_emplace(dto.conv);
  Chat& chat = it->second;
  touched.chat(dto.conv, chat.Messages.size());
  if (created) chat.Conv = dto.conv;
  // A message from another device of this account does not say who the peer
  // is; the first one from anyone else does.
  if (chat.PeerUID.empty() && senderUID != v.UID) chat.PeerUID = senderUID;
  const bool seen = !chat.Index.receivedWithSeq(chat.Messages, dto.seq).empty() ||
                    chat.Index.hasClientID(chat.Messages, senderUID, p.cid);
  if (seen) return chat;
  chat.Messages.push_back(messageOf(dto, senderUID, p, now));
  chat.Unread += 1;
  chat.UpdatedAt = now;
  return chat;
}

}  // namespace

bool SyncEngine::handleEnvelope(const EnvelopeDTO& dto, Saving when) {
  return open(dto, when) == Outcome::Changed;
}

SyncEngine::Outcome SyncEngine::open(const EnvelopeDTO& dto, Saving when) {
  // Cut out as the answer arrived, or simply too long: never decrypted, never kept.
  if (dto.content == kOversizeMark || dto.content.size() > kLongestText) return Outcome::TooLarge;
  bool changed = false;
  bool unreadable = false;
  bool tooLarge = false;
  bool loginWanted = false;
  bool misfiled = false;
  bool typing = false;
  std::string author;
  auto apply = [&](Vault& v, const Opened& opened, Touched& touched) {
    // The server names the conversation; the session names who wrote. A chat
    // takes envelopes only from its peer and this account's other devices,
    // so a third user's session cannot write, delete or clear there.
    if (const Chat* chat = chatOf(v, dto.conv);
        chat && !chat->PeerUID.empty() && opened.peerUID != chat->PeerUID && opened.peerUID != v.UID) {
      misfiled = true;
      return;
    }
    auto payload = readPayload(opened.plaintext);
    if (!payload) {
      unreadable = true;
      return;
    }
    const std::string& ty = payload->ty;
    // Its session moves on with this change all the same: the next message
    // must still open.
    if (payload->body.size() > kLongestBody) {
      tooLarge = true;
      return;
    }
    changed = true;
    if (ty == "edit") return applyEdit(v, touched, dto.conv, opened.peerUID, payload->seq, payload->body);
    if (ty == "delete") return applyDelete(v, touched, dto.conv, payload->seq, payload->cid, opened.peerUID);
    if (ty == "clear") return applyClear(v, touched, dto.conv);
    if (ty == "read" || ty == "typing") {
      changed = false;
      // Another device of this account typing is nothing to show here.
      typing = ty == "typing" && opened.peerUID != v.UID;
      return;
    }
    Chat& chat = applyNew(v, touched, dto, opened.peerUID, *payload, nowMs());
    if (chat.PeerLogin.empty()) {
      if (auto login = cachedLogin(opened.peerUID)) chat.PeerLogin = *login;
      else loginWanted = true;
    }
  };
  try {
    auto opened = msg->decryptEnvelope(dto.content, dto.sender, dto.sender_device, apply, when);
    if (!opened) {
      // No session for it yet: its first envelope may still be on its way.
      // Nor when its sender's keys could not be fetched: later they may be.
      const ErrorKind kind = opened.error().kind;
      return kind == ErrorKind::NotFound || kind == ErrorKind::Network ? Outcome::NotYet : Outcome::Unreadable;
    }
    author = opened->peerUID;
  } catch (const std::exception&) {
    // An unexpected failure costs this one envelope, never the poll.
    return Outcome::Unreadable;
  }
  if (unreadable) return Outcome::Unreadable;
  noteOpened(dto.id);
  if (misfiled) {
    // Genuine, but filed under a conversation that is not its session's: its
    // session moved on, its payload goes nowhere.
    logLine("конверт ", itoa(dto.id), " отклонён: отправитель не участник разговора ", dto.conv);
    return Outcome::Unchanged;
  }
  if (tooLarge) return Outcome::TooLarge;
  if (typing && typingFresh(dto, nowMs()) && onTyping) onTyping(dto.conv);
  // The login is looked up outside the vault lock, so a slow server never
  // holds up every other vault user; it is only a label and may follow later.
  if (loginWanted) {
    const std::string login = peerLogin(author);
    if (!login.empty()) {
      (void)store->Do([&](Vault& v, Touched&) {
        if (Chat* chat = chatOf(v, dto.conv); chat && chat->PeerLogin.empty()) chat->PeerLogin = login;
        return Status{};
      }, when);
    }
  }
  return changed ? Outcome::Changed : Outcome::Unchanged;
}

void SyncEngine::setOnTyping(std::function<void(const std::string& conv)> cb) { onTyping = std::move(cb); }

bool typingFresh(const EnvelopeDTO& dto, std::int64_t now) {
  // A server that stamps nothing is taken at its word that this is new.
  if (dto.created_at == 0) return true;
  return now - dto.created_at < kTypingFresh;
}

void SyncEngine::noteOpened(std::int64_t id) {
  constexpr std::size_t kRemembered = 4096;
  std::lock_guard lock(openedMu);
  opened.insert(id);
  if (opened.size() > kRemembered) opened.erase(opened.begin());
}

std::optional<std::string> SyncEngine::cachedLogin(const std::string& uid) {
  std::lock_guard lock(knownMu);
  auto it = known.find(uid);
  if (it == known.end()) return std::nullopt;
  return it->second;
}

std::string SyncEngine::peerLogin(const std::string& uid) {
  if (uid.empty()) return {};
  {
    std::lock_guard lock(knownMu);
    auto it = known.find(uid);
    if (it != known.end()) return it->second;
  }
  std::string login;
  if (auto answer = api->loginOf(uid, stopping.get_token())) login = *answer;
  if (login.empty()) {
    if (auto convs = api->conversations(stopping.get_token())) {
      for (const ConvInfo& conv : *convs) {
        for (const ConvPeer& peer : conv.peers) {
          if (peer.uid == uid) login = peer.login;  // the last match wins
        }
      }
    }
  }
  std::lock_guard lock(knownMu);
  known[uid] = login;
  return login;
}

}  // namespace zivra
