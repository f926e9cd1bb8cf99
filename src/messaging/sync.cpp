#include "messaging/sync.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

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
bool anyExpired(const Vault& v, std::int64_t now) {
  for (const auto& [id, chat] : v.Chats) {
    for (const Message& m : chat.Messages) {
      if (hasExpired(m, now)) return true;
    }
  }
  return false;
}
}  // namespace

ChangedChats dropExpired(Vault& v, std::int64_t now) {
  ChangedChats dropped;
  for (auto& [id, chat] : v.Chats) {
    const auto removed = std::erase_if(chat.Messages, [now](const Message& m) { return hasExpired(m, now); });
    if (removed == 0) continue;
    dropped.insert(id);
    const auto received = std::count_if(chat.Messages.begin(), chat.Messages.end(),
                                        [](const Message& m) { return !m.Mine; });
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
  std::lock_guard workerLock(workerMu);
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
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
      // know its page size, so any envelope at all means "ask again now".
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

bool SyncEngine::tick() {
  std::lock_guard lock(mu);
  if (stopping.stop_requested()) return false;
  const std::int64_t before = cursor;
  auto answer = api->sync(cursor, stopping.get_token());
  noteReach(answer);
  ChangedChats changed;
  bool brought = false;
  if (answer) {
    brought = !answer->messages.empty();
    for (const EnvelopeDTO& dto : answer->messages) {
      if (isHistoryKind(dto.kind) && handleEnvelope(dto, Saving::Later)) changed.insert(dto.conv);
      cursor = std::max(cursor, dto.id);
    }
    cursor = std::max(cursor, answer->next_cursor);
  }
  // Expiry does not wait for the server: a message goes at its time even
  // while the server cannot be reached. One save takes the envelopes' changes,
  // the cursor and the removals together; nothing new, nothing written.
  const std::int64_t now = nowMs();
  const bool advance = cursor > before;
  bool expiring = false;
  store->View([&](const Vault& v) { expiring = anyExpired(v, now); });
  if (advance || expiring) {
    const std::int64_t reached = cursor;
    (void)store->Do([&](Vault& v) {
      if (advance) v.SyncCursor = std::max(v.SyncCursor, reached);
      changed.merge(dropExpired(v, now));
      return Status{};
    });
  } else {
    (void)store->Flush();
  }
  if (!changed.empty() && onUpdate) onUpdate(changed);
  return brought;
}

namespace {

// Only the author's own words may be rewritten. A message this account
// wrote, from this device or another of its own, is this account's; one
// received before senders were kept is taken as the peer's.
void applyEdit(Vault& v, const std::string& conv, const std::string& editorUID, std::int64_t seq,
               const std::string& body) {
  Chat* chat = chatOf(v, conv);
  if (!chat) return;
  auto byAuthor = [&](const Message& m) {
    if (m.Mine) return editorUID == v.UID;
    if (!m.Sender.empty()) return editorUID == m.Sender;
    return editorUID != v.UID;
  };
  for (Message& m : chat->Messages) {
    if (m.Seq == seq && byAuthor(m)) m.Body = body;
  }
}

void applyDelete(Vault& v, const std::string& conv, std::int64_t seq) {
  Chat* chat = chatOf(v, conv);
  if (!chat) return;
  for (Message& m : chat->Messages) {
    if (m.Seq != seq) continue;
    m.Deleted = true;
    m.Body.clear();
    m.AttachID.clear();
  }
}

void applyClear(Vault& v, const std::string& conv) {
  if (Chat* chat = chatOf(v, conv)) chat->Messages.clear();
}

// Files a new message in its chat, made on first sight; a message seen
// before is not filed twice: the same seq from the peer, or the same client
// id from the same sender (the sender posted it again after losing the
// server's answer, and the server gave the copy a seq of its own).
Chat& applyNew(Vault& v, const EnvelopeDTO& dto, const std::string& senderUID, const Payload& p,
               std::int64_t now) {
  auto [it, created] = v.Chats.try_emplace(dto.conv);
  Chat& chat = it->second;
  if (created) {
    chat.Conv = dto.conv;
    chat.PeerUID = senderUID;
  }
  const bool seen = std::any_of(chat.Messages.begin(), chat.Messages.end(), [&](const Message& old) {
    if (old.Mine) return false;
    if (old.Seq == dto.seq) return true;
    return !p.cid.empty() && old.ClientID == p.cid && old.Sender == senderUID;
  });
  if (seen) return chat;
  chat.Messages.push_back(messageOf(dto, senderUID, p, now));
  chat.Unread += 1;
  chat.UpdatedAt = now;
  return chat;
}

}  // namespace

bool SyncEngine::handleEnvelope(const EnvelopeDTO& dto, Saving when) {
  bool changed = false;
  bool loginWanted = false;
  std::string author;
  auto apply = [&](Vault& v, const Opened& opened) {
    auto payload = readPayload(opened.plaintext);
    if (!payload) return;
    const std::string& ty = payload->ty;
    changed = true;
    if (ty == "edit") return applyEdit(v, dto.conv, opened.peerUID, payload->seq, payload->body);
    if (ty == "delete") return applyDelete(v, dto.conv, payload->seq);
    if (ty == "clear") return applyClear(v, dto.conv);
    if (ty == "read" || ty == "typing") {
      changed = false;
      return;
    }
    Chat& chat = applyNew(v, dto, opened.peerUID, *payload, nowMs());
    if (chat.PeerLogin.empty()) {
      if (auto login = cachedLogin(opened.peerUID)) chat.PeerLogin = *login;
      else loginWanted = true;
    }
  };
  try {
    auto opened = msg->decryptEnvelope(dto.content, dto.sender, dto.sender_device, apply, when);
    if (!opened) return false;
    author = opened->peerUID;
  } catch (const std::exception&) {
    // An unexpected failure costs this one envelope, never the poll.
    return false;
  }
  // The login is looked up outside the vault lock, so a slow server never
  // holds up every other vault user; it is only a label and may follow later.
  if (loginWanted) {
    const std::string login = peerLogin(author);
    if (!login.empty()) {
      (void)store->Do([&](Vault& v) {
        if (Chat* chat = chatOf(v, dto.conv); chat && chat->PeerLogin.empty()) chat->PeerLogin = login;
        return Status{};
      }, when);
    }
  }
  return changed;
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
