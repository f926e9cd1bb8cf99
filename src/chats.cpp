// The chat operations behind the page's conversation methods: list, open,
// history, send a text or a file, save a received file, delete, clear and
// time-to-live. Each reads the vault in View, talks to the server, and
// records the outcome in Do only after the server accepted the message.
#include "chats.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include "bridge.h"
#include "crypto_prims.h"
#include "payload.h"
#include "platform.h"
#include "rpc.h"

namespace zivra {

using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- helpers

std::string normaliseLogin(std::string_view typed) {
  // Drops a single '@' only when it is the very first character, before trimming, then passes the
  // rest through trimSpace and lowerText.
  if (!typed.empty() && typed.front() == '@') typed.remove_prefix(1);
  return lowerText(trimSpace(typed));
}

// Resolves a typed login to a conversation in order: normalise it, reject empty text, and look the
// login up on the server, where an empty uid means no such user. It then refuses the vault's own
// uid and asks the server for the direct conversation. Server errors pass through unchanged, and
// the vault is only read.
Result<PeerChat> openPeerChat(const API& api, const Store& store, const std::string& typed) {
  PeerChat out;
  out.login = normaliseLogin(typed);
  if (out.login.empty()) return fail("введите логин");
  auto uid = api.lookup(out.login);
  if (!uid) return std::unexpected(uid.error());
  if (uid->empty()) return fail("пользователь @" + out.login + " не найден");
  out.uid = *uid;
  bool own = false;
  store.View([&](const Vault& v) { own = v.UID == out.uid; });
  if (own) return fail("это ваш собственный логин");
  auto conv = api.openDirect(out.uid);
  if (!conv) return std::unexpected(conv.error());
  out.conv = *conv;
  return out;
}

// Empty text for 0 or less, "HH:MM" when the time falls on the same local day as now, otherwise
// "DD.MM HH:MM".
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

// Copies a chat's messages and, as a side effect, marks the chat read. Unread is zeroed in a
// separate Do only when the chat was found, so an unknown conv changes nothing and returns an
// empty list. The copy is sorted by Seq, and the stable sort keeps equal seqs in stored order.
std::vector<Message> readChat(Store& store, const std::string& conv) {
  std::vector<Message> messages;
  bool found = false;
  store.View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    found = true;
    messages = it->second.Messages;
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

// Either pointer may be null: no store reads as a missing file, and no api as a missing
// connection. The message is copied out of the vault by conv and seq. Its sealed bytes are
// downloaded by attachment id and opened with the key and value stored beside it.
Result<OpenedAttachment> fetchAttachment(const Store* store, const API* api,
                                         const std::string& conv, std::int64_t seq) {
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
  if (!found || found->AttachID.empty()) return fail(ErrorKind::NotFound, "файл не найден");
  if (!api) return fail(ErrorKind::Network, "нет соединения");
  auto sealed = api->downloadAttachment(found->AttachID);
  if (!sealed) {
    // Whatever the server said, for the caller the file did not come.
    Error e = sealed.error();
    e.kind = ErrorKind::Network;
    return std::unexpected(std::move(e));
  }
  auto plain = aesOpen(found->AttachKey, *sealed, found->AttachIV);
  if (!plain) return fail(ErrorKind::Damaged, "не удалось расшифровать файл");
  return OpenedAttachment{std::move(*found), std::move(*plain)};
}

// The envelope kinds that change a chat's history; fetchLatest hands only these to the sync
// engine.
bool isHistoryKind(std::string_view kind) {
  return kind == "msg" || kind == "edit" || kind == "clear" || kind == "delete";
}

namespace {

Error noConnection() { return Error{"нет соединения"}; }
// The operations that talk to the server need store, api and msg; the sync engine is not required.
bool connected(const auto& r) { return r.store && r.api && r.msg; }

// The older chat list's preview has no word for a video, so a video's body shows instead.
std::string lastPreview(const Message& m) {
  if (m.Deleted) return "сообщение удалено";
  if (m.Kind == "image") return "Фотография";
  if (m.Kind == "file") return "Файл: " + m.Name;
  if (m.Kind == "voice") return "Голосовое сообщение";
  return m.Body;
}

// The message entry of the older history answer, without the page's extras such as expiry, reply
// or client id.
ordered_json msgOut(const Message& m) {
  ordered_json out;
  out["seq"] = m.Seq;
  out["mine"] = m.Mine;
  out["kind"] = m.Kind;
  out["body"] = m.Body;
  out["time"] = fmtTime(m.CreatedAt);
  out["deleted"] = m.Deleted;
  if (!m.AttachID.empty()) out["attach"] = m.AttachID;
  if (!m.Name.empty()) out["name"] = m.Name;
  if (m.Size != 0) out["size"] = m.Size;
  if (!m.Mime.empty()) out["mime"] = m.Mime;
  return out;
}

// The chat's peer and time-to-live; none when the chat is missing or has no peer.
struct Target {
  std::string peer;
  std::int64_t ttl = 0;
};
// Read under View. A chat without a peer uid yields none, so sending to it is refused.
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

// The local expiry of a text sent now: none without a positive time-to-live,
// and the far end of time rather than an overflow for absurd values.
std::int64_t expiryOf(std::int64_t now, std::int64_t ttlSec) {
  if (ttlSec <= 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Checks the headroom before multiplying, so the sum never overflows. With now at 1,000,000 ms,
  // a ttl of 60 gives 1,060,000, while any ttl above (max - now) / 1000 gives the maximum value.
  if (ttlSec > (kMax - now) / 1000) return kMax;
  return now + ttlSec * 1000;
}

// Appends one message we sent, if the chat is still there. A failed save is
// not reported: the server has the message, and the next save writes it.
void recordSent(Store& store, const std::string& conv, Message m) {
  // The time is taken before m is moved into the chat. UpdatedAt follows it, so the chat sorts to
  // the top of chatListJSON.
  const std::int64_t at = m.CreatedAt;
  (void)store.Do([&](Vault& v) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return {};
    it->second.Messages.push_back(std::move(m));
    it->second.UpdatedAt = at;
    return {};
  });
}

// Reads at most limit + 1 bytes, so an oversized file is recognised without
// holding all of it.
Result<Bytes> readUpTo(const std::string& path, std::size_t limit) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(path + ": " + std::strerror(errno));
  Bytes data;
  Bytes chunk(1 << 16);
  // Reads 64 KiB chunks while the buffer is no larger than limit and stops at the first short
  // read, so at most one chunk beyond the limit is held. The caller's size > limit test then spots
  // an oversized file.
  while (data.size() <= limit) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), f.get());
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < chunk.size()) {
      // A short read is either the end of the file or an error; only the error flag tells them
      // apart.
      if (std::ferror(f.get())) return fail(path + ": " + std::strerror(errno));
      break;
    }
  }
  return data;
}

}  // namespace

// ---------------------------------------------------------------- fetching

Status Bridge::fetchLatest(const Refs& r, const std::string& conv) {
  // The server's error is returned before the engine check, so a failed fetch is reported even
  // without an engine.
  auto envelopes = r.api->messages(conv, 0, 100);
  if (!envelopes) return std::unexpected(envelopes.error());
  // A connection made by createVault runs no engine; the view then shows
  // what the vault already holds.
  if (!r.sync) return {};
  for (const EnvelopeDTO& dto : *envelopes) {
    if (isHistoryKind(dto.kind)) r.sync->handleEnvelope(dto);
  }
  return {};
}

// ---------------------------------------------------------------- operations

std::string Bridge::chatListJSON() const {
  // Each entry is paired with its UpdatedAt for sorting. Entries are built under View and sorted
  // after it returns, and without a store the answer is an empty list.
  struct Item {
    ordered_json json;
    std::int64_t updatedAt;
  };
  std::vector<Item> items;
  if (auto s = store()) {
    s->View([&](const Vault& v) {
      for (const auto& [id, chat] : v.Chats) {
        ordered_json item;
        item["conv"] = chat.Conv;
        item["login"] = chat.PeerLogin.empty() ? chat.PeerUID : chat.PeerLogin;
        // The preview uses the last message in stored order, not the one with the highest seq.
        item["last"] = chat.Messages.empty() ? std::string() : lastPreview(chat.Messages.back());
        item["unread"] = chat.Unread;
        item["updated_at"] = chat.UpdatedAt;
        items.push_back({std::move(item), chat.UpdatedAt});
      }
    });
  }
  // Newest first; the stable sort keeps chats with equal times in the vault map's order.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.updatedAt > b.updatedAt; });
  ordered_json list = ordered_json::array();
  for (auto& item : items) list.push_back(std::move(item.json));
  return dumpJSON(list);
}

// Adds the chat when the conversation is new, filling conv, uid and login. An existing chat keeps
// its uid, and its login changes only with rewriteLogin, which StartChat leaves false.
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

std::string Bridge::Chats() { return rpcResultText(chatListJSON()); }

std::string Bridge::StartChat(const std::string& login) {
  const Refs r = refs();
  if (!connected(r)) return rpcResult(noConnection());
  auto peer = openPeerChat(*r.api, *r.store, login);
  if (!peer) return rpcResult(peer.error());
  // A save failure is not reported: the chat is in memory for the next save.
  (void)r.store->Do([&](Vault& v) -> Status {
    fileChat(v, *peer, /*rewriteLogin=*/false);
    return {};
  });
  // Made the current conversation only once the chat is filed.
  setCurConv(peer->conv);
  return rpcResult(json{{"conv", peer->conv}, {"login", peer->login}});
}

std::string Bridge::History(const std::string& convArg) {
  const std::string conv = convOrCurrent(convArg);
  // Recorded as current before the connection check, so it changes even when the call then fails.
  setCurConv(conv);
  const Refs r = refs();
  if (!connected(r)) return rpcResult(noConnection());
  // Server envelopes are applied first, so the list read next includes them; readChat also zeroes
  // the unread count.
  if (auto fetched = fetchLatest(r, conv); !fetched) return rpcResult(fetched.error());

  ordered_json list = ordered_json::array();
  for (const Message& m : readChat(*r.store, conv)) list.push_back(msgOut(m));
  return rpcResultText(dumpJSON(list));
}

Result<std::int64_t> Bridge::deliver(const Refs& r, const std::string& conv,
                                     const std::string& peer, const Bytes& payload,
                                     std::int64_t ttl, const std::function<void()>& afterEncrypt) {
  // The lock spans both encryption and sending, so two sends cannot interleave between encryptFor
  // and send. afterEncrypt runs under it only after encryption succeeded, and the answer is the
  // seq the server gave.
  std::lock_guard<std::mutex> ordered(sendMu_);
  auto envelopes = r.msg->encryptFor(peer, payload);
  if (!envelopes) return std::unexpected(envelopes.error());
  if (afterEncrypt) afterEncrypt();
  return r.api->send(conv, "msg", *envelopes, ttl);
}

std::string Bridge::Send(const std::string& convArg, const std::string& text) {
  // Text made only of spaces is refused before anything else is checked.
  if (trimSpace(text).empty()) return rpcResult(Error{"пустое сообщение"});
  const std::string conv = convOrCurrent(convArg);
  const Refs r = refs();
  if (!connected(r)) return rpcResult(noConnection());
  const auto target = targetOf(*r.store, conv);
  if (!target) return rpcResult(Error{"чат не открыт"});

  const std::int64_t now = nowMs();
  // The same time goes into the payload and into the local record.
  auto seq = deliver(r, conv, target->peer, payloadText(text, 0, now, target->ttl), target->ttl);
  if (!seq) return rpcResult(seq.error());

  Message m;
  m.Seq = *seq;
  m.Mine = true;
  m.Kind = "text";
  m.Body = text;
  m.CreatedAt = now;
  // Recorded only after the server returned a seq; the local expiry is derived from the chat's
  // time-to-live.
  m.ExpiresAt = expiryOf(now, target->ttl);
  recordSent(*r.store, conv, std::move(m));
  return rpcResult(json{{"seq", *seq}});
}

std::string Bridge::SendFile(const std::string& convArg, const std::string& path) {
  const std::string conv = convOrCurrent(convArg);
  const Refs r = refs();
  if (!connected(r)) return rpcResult(noConnection());
  const auto target = targetOf(*r.store, conv);
  if (!target) return rpcResult(Error{"чат не открыт"});

  // The size limit is checked after reading, against the bytes actually read.
  auto data = readUpTo(path, kMaxSendFile);
  if (!data) return rpcResult(Error{"не удалось прочитать файл: " + data.error().text});
  if (data->size() > kMaxSendFile) return rpcResult(Error{"файл больше 40 МБ"});

  // A fresh 32-byte key and a 12-byte value are drawn for each file. Both stay in the local
  // message so the file can be opened later.
  const Bytes key = random(32);
  const Bytes n = random(12);  // associated data of the seal, not its nonce
  auto sealed = aesSeal(key, *data, n);
  if (!sealed) return rpcResult(sealed.error());
  // The sealed file is uploaded before the message naming it is sent; if that send fails, nothing
  // is recorded.
  auto attachID = r.api->uploadAttachment(conv, *sealed);
  if (!attachID) return rpcResult(attachID.error());

  Message m;
  m.Mine = true;
  m.Kind = fileKindOf(path);
  m.AttachID = *attachID;
  m.AttachKey = key;
  m.AttachIV = n;
  m.Name = baseName(path);
  m.Mime = mimeOf(path);
  m.Size = static_cast<std::int64_t>(data->size());
  auto seq = deliver(r, conv, target->peer,
                     payloadMedia(m.Kind, m.AttachID, key, m.Name, n, m.Mime, m.Size), target->ttl,
                     [&m] { m.CreatedAt = nowMs(); });
  if (!seq) return rpcResult(seq.error());

  m.Seq = *seq;
  // The kind is copied out before m is moved into the vault.
  const std::string kind = m.Kind;
  recordSent(*r.store, conv, std::move(m));
  return rpcResult(json{{"kind", kind}, {"seq", *seq}});
}

std::string Bridge::SaveAttachment(const std::string& conv, std::int64_t seq,
                                   const std::string& target) {
  const Refs r = refs();
  if (!connected(r)) return rpcResult(noConnection());
  std::optional<Message> found;
  r.store->View([&](const Vault& v) {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return;
    for (const Message& m : it->second.Messages) {
      if (m.Seq == seq) {
        found = m;
        return;
      }
    }
  });
  // The path is checked only once the message is known to hold an attachment.
  if (!found || found->AttachID.empty()) return rpcResult(Error{"файл не найден"});
  if (trimSpace(target).empty()) return rpcResult(Error{"не выбран путь для сохранения"});

  auto sealed = r.api->downloadAttachment(found->AttachID);
  if (!sealed) return rpcResult(sealed.error());
  auto plain = aesOpen(found->AttachKey, *sealed, found->AttachIV);
  if (!plain) return rpcResult(Error{"не удалось расшифровать файл"});
  // Written through the platform's owner-only writer, whose error becomes the answer.
  if (auto written = platform::writeOwnerOnlyFile(target, *plain); !written) {
    return rpcResult(written.error());
  }
  return rpcResult(json{{"path", target}});
}

std::string Bridge::DeleteMessage(const std::string& conv, std::int64_t seq) {
  const Refs r = refs();
  if (!connected(r)) return rpcResult(noConnection());
  const auto target = targetOf(*r.store, conv);
  // Without a known peer, the delete is still delivered, with an empty peer.
  const std::string peer = target ? target->peer : std::string();

  // Sent with time-to-live 0; the local copy changes only once the server has accepted it.
  if (auto sent = deliver(r, conv, peer, payloadDelete(seq, nowMs()), 0); !sent) {
    return rpcResult(sent.error());
  }

  (void)r.store->Do([&](Vault& v) -> Status {
    auto it = v.Chats.find(conv);
    if (it == v.Chats.end()) return {};
    // Every message with that seq is marked; the body is cleared, but the attachment fields stay.
    for (Message& m : it->second.Messages) {
      if (m.Seq != seq) continue;
      m.Deleted = true;
      m.Body.clear();
    }
    return {};
  });
  return rpcResult(json{{"ok", true}});
}

std::string Bridge::ClearChat(const std::string& conv) {
  const Refs r = refs();
  if (!connected(r)) return rpcResult(noConnection());
  const auto target = targetOf(*r.store, conv);
  const std::string peer = target ? target->peer : std::string();

  if (auto sent = deliver(r, conv, peer, payloadClear(nowMs()), 0); !sent) {
    return rpcResult(sent.error());
  }

  (void)r.store->Do([&](Vault& v) -> Status {
    // Empties the messages but keeps the chat entry with its peer and settings.
    if (auto it = v.Chats.find(conv); it != v.Chats.end()) it->second.Messages.clear();
    return {};
  });
  return rpcResult(json{{"ok", true}});
}

// Needs only the store and sends nothing to the server. An unknown conv changes nothing yet still
// answers with the seconds. Unlike the other operations, a failed save is reported here.
std::string Bridge::SetTTL(const std::string& conv, std::int64_t seconds) {
  const auto s = store();
  if (!s) return rpcResult(noConnection());
  Status saved = s->Do([&](Vault& v) -> Status {
    if (auto it = v.Chats.find(conv); it != v.Chats.end()) it->second.TTLSec = seconds;
    return {};
  });
  if (!saved) return rpcResult(saved.error());
  return rpcResult(json{{"ttl", seconds}});
}

}  // namespace zivra
