// The chat operations behind the page's conversation methods: the chat list,
// opening a chat by login, the history, sending a text or a file, saving a
// received file, deleting a message, clearing a chat and its time-to-live;
// and the pieces the page's own views (views) share with them.
//
// What they touch: the vault through Store::View and Store::Do (a history
// read marks the chat read; a sent message is recorded only after the server
// accepted it), the server through the API, encryption through the Messenger
// (under the Bridge's send order), the sync engine (a history fetch hands it
// the newest envelopes), the Bridge's current conversation, and for files the
// local file system. Every function is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/api.h"
#include "bridge/bridge.h"
#include "core/media.h"
#include "core/result.h"
#include "vault/store.h"

namespace zivra {

// The largest file SendFile sends: 40 MiB, inclusive.
inline constexpr std::size_t kMaxSendFile = 41943040;

// ---- Operations ----

// The chat list as JSON text, newest first; also the "sync" event's payload.
std::string chatListJSON(const Bridge& b);
Result<Answer> Chats(Bridge& b);
// {"conv","login"} of the direct conversation with the typed login.
Result<Answer> StartChat(Bridge& b, const std::string& login);
// The conversation's messages after fetching the newest from the server.
Result<Answer> History(Bridge& b, const std::string& conv);
// {"seq"} of the sent text.
Result<Answer> Send(Bridge& b, const std::string& conv, const std::string& text);
// {"kind","seq"} of the sent file.
Result<Answer> SendFile(Bridge& b, const std::string& conv, const std::string& path);
// {"path"}: the received file written, decrypted, to `target`.
Result<Answer> SaveAttachment(Bridge& b, const std::string& conv, std::int64_t seq,
                              const std::string& target);
Status DeleteMessage(Bridge& b, const std::string& conv, std::int64_t seq);
Status ClearChat(Bridge& b, const std::string& conv);
// {"ttl"}: the chat's new time-to-live in seconds.
Result<Answer> SetTTL(Bridge& b, const std::string& conv, std::int64_t seconds);

// ---- Shared with the views ----

// Drops one "@" that is the very first character, then trims white space and
// lowers the case ("  @x" keeps its "@").
std::string normaliseLogin(std::string_view typed);

// The peer found for a typed login and the direct conversation with it.
struct PeerChat {
  std::string login;  // normalised
  std::string uid;
  std::string conv;
};

// Normalises the login, looks the user up, refuses the account's own login
// and opens the direct conversation. Errors: "введите логин",
// "пользователь @<login> не найден", "это ваш собственный логин", or the
// server's.
Result<PeerChat> openPeerChat(const API& api, const Store& store, const std::string& typed);
// Files a chat with the peer when the vault has none under its conversation;
// an existing chat keeps everything, its login too unless rewriteLogin.
void fileChat(Vault& v, const PeerChat& peer, bool rewriteLogin);
// Opens the chat with the typed login, files it in the vault and makes it the
// current conversation. "нет соединения" without a server client or vault.
Result<PeerChat> startChatWith(Bridge& b, const std::string& login, bool rewriteLogin);

// Fetches the newest envelopes of a conversation and hands those the history
// takes to the sync engine; without an engine (after createVault) the view
// shows what the vault holds.
Status fetchLatest(const Bridge::Refs& refs, const std::string& conv);

// The chat's messages sorted by seq (none when the vault has no such chat),
// and the chat marked read in the vault. A failed save of the marking is not
// reported.
std::vector<Message> readChat(Store& store, const std::string& conv);

// The two views of the same records: the chat methods' and the page's own
// (views), which adds times in milliseconds, expiries, the time-to-live and
// the peer's uid, and has a word of its own for a video.
enum class ViewKind { Chats, Phone };

// One chat-list item and one history item of the view.
Answer chatItem(const Chat& chat, ViewKind view);
Answer messageItem(const Message& m, ViewKind view);
// The view's chat list, newest first.
Answer chatList(const Bridge& b, ViewKind view);

// A message time for the history: "" for 0 or less, "HH:MM" when it falls on
// the same local calendar day as `now`, otherwise "DD.MM HH:MM".
std::string fmtTime(std::int64_t ms, std::int64_t now = nowMs());

// A received attachment with its message, opened.
struct OpenedAttachment {
  Message message;
  Bytes plain;
};
// Finds message `seq` of the chat, downloads its attachment and decrypts it.
// Errors by kind: NotFound "файл не найден" (no vault, no such message, or
// no attachment); Network "нет соединения" without a server client, or the
// server's error text (kind Network whatever the server said); Damaged
// "не удалось расшифровать файл".
Result<OpenedAttachment> fetchAttachment(const Store* store, const API* api,
                                         const std::string& conv, std::int64_t seq);
// Its two steps: the message (NotFound as above) and its file opened.
Result<Message> findAttachment(const Store* store, const std::string& conv, std::int64_t seq);
Result<Bytes> openAttachment(const API* api, const Message& m);

}  // namespace zivra
