// The chat operations behind the page's conversation methods: the chat list,
// opening a chat by login, the history and the messages its replies quote,
// sending a text (perhaps in reply) or a file, changing a sent text, saying
// that the user is typing, saving a received file, deleting a message,
// clearing a chat, reading or setting
// its time-to-live and its safety number. Each takes the Connection the dispatcher hands it (store,
// api and msg present) and returns domain values; views makes the page's
// JSON of them, and the dispatcher keeps the current conversation.
//
// What they touch: the vault through Store::View and Store::Do (a history
// read marks the chat read, saved with the next change; a message we send is recorded, unconfirmed, in
// the save that stores its sessions before it is posted, and confirmed with
// the server's seq after), the server through the API, encryption through the Messenger
// (under the connection's send order), the sync engine (a history fetch hands
// it the newest envelopes), and for files the local file system. Every
// function is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "core/bytes.h"
#include "core/result.h"
#include "server/api.h"
#include "vault/store.h"

namespace zivra {

// The largest file SendFile sends: 40 MiB, inclusive.
inline constexpr std::size_t kMaxSendFile = 41943040;

// ---- The chat list ----

// One chat as the list shows it: the last message is the last one still
// shown, never an expired one nor a key-change notice.
struct ChatSummary {
  std::string conv;
  std::string peerUID;
  std::string peerLogin;
  std::optional<Message> last;
  std::int64_t unread = 0;
  std::int64_t updatedAt = 0;
  std::int64_t ttl = 0;
  bool verified = false;    // the chat's Verified
  bool keyChanged = false;  // the chat's KeyChanged
  bool sendPaused = false;  // the chat's SendPaused
};
// Every chat of the vault, newest first (by updatedAt; ties in no set order).
std::vector<ChatSummary> Chats(const Store& store);

// ---- Opening a chat ----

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
// Opens the chat with the typed login and files it in the vault (a failed
// save is not reported: the chat is in memory for the next save).
Result<PeerChat> StartChat(const Connection& c, const std::string& login, bool rewriteLogin);

// ---- The history ----

// Fetches the newest 100 envelopes of a conversation and hands those the
// history takes to the sync engine, then records the chat as fetched; without
// an engine (after createVault) the vault keeps what it holds.
Status fetchLatest(const Connection& c, const std::string& conv);
// How many messages one page of history holds.
inline constexpr std::size_t kHistoryPage = 100;

// One page of the chat's messages, read from the vault; the first time the
// connection opens the chat they are fetched from the server first (a failed
// fetch is not reported and is tried again at the next opening). Later
// openings read the vault only: the sync engine files what arrives.
std::vector<Message> History(const Connection& c, const std::string& conv,
                             std::optional<std::int64_t> before = std::nullopt);
// One page of the chat's messages still shown (none when the vault has no
// such chat): without `before` the newest kHistoryPage of them, with it the
// newest kHistoryPage whose seq is below it, and more when the oldest of
// them shares its seq with others, which all come on the same page. Sorted
// by seq; a message still waiting for the server's seq sorts after all
// others and so is only ever on the newest page. A page shorter than
// kHistoryPage is the chat's first. The chat is marked read in memory; the
// mark reaches the file with the next save (Saving::Later).
std::vector<Message> readChat(Store& store, const std::string& conv,
                              std::optional<std::int64_t> before = std::nullopt);
// The messages that the replies of `page` answer, by seq, each cut to what a
// quote shows (who, kind, name, deleted, the first 200 bytes of its text,
// whole characters only). One the chat no longer shows (gone, expired, never
// there) is left out.
std::map<std::int64_t, Message> Quoted(const Store& store, const std::string& conv,
                                       const std::vector<Message>& page);

// ---- Sending and changing ----

// A new client message id: 32 lowercase hex characters of secure random.
std::string newClientID();

// The sealed files of our messages waiting in the outbox beside the vault at
// `vault` (its side files, to remove or move with it); none when the folder
// cannot be read.
std::vector<std::string> outboxFilesOf(const std::string& vault);

// The server's sequence number of the sent text. cid is the page's id of the
// message (made here when empty); a message the chat holds under it already
// is not sent anew: its seq is answered once confirmed, and an unconfirmed
// one is sent again as Resend does. "пустое сообщение" for white space only;
// "неверный идентификатор сообщения" for a cid that is not 1 to 64
// printable ASCII characters; NotFound "чат не открыт" for a chat without a
// peer; the save's error ("не удалось сохранить данные: ...") when the
// message and its sessions cannot be saved, and then nothing is posted.
//
// A chat whose SendPaused is set refuses Send, Resend and SendFile with
// Invalid "Код безопасности с <login> изменился. Сверьте его, прежде чем
// писать." before any request; when the encryption's own look at the peer's
// keys pauses it, the same refusal comes from the sessions' save and nothing
// is posted. Deletions and clearings are never refused.
//
// A send that could not reach the server (a Network error without an HTTP
// status, from the post or from fetching the peer's keys) leaves the message
// in the chat as Unconfirmed, waiting in the outbox, and returns the error:
// SendWaiting sends it once the server answers again. Any other failure
// leaves no trace of it. Earlier messages of the chat still waiting there go
// first; when one of them cannot reach the server either, the new one waits
// behind it without being tried.
//
// Our copy expires when the peer's does: the server counts a message's
// time-to-live from the moment it takes the post, so ownExpiry is applied
// at confirmation, and a message waiting in the outbox has none yet.
//
// replyTo, when above 0, is the seq of the message this text answers: it
// travels as the payload's "reply_to" and is kept with the message.
Result<std::int64_t> Send(const Connection& c, const std::string& conv, const std::string& text,
                          const std::string& cid = {}, std::int64_t replyTo = 0);
// Posts our unconfirmed message `cid` once more, the same payload under the
// same id, so the peer shows it once; a confirmed one only answers its seq.
// It keeps its place and time in the chat, and stays unconfirmed on any
// failure. NotFound "сообщение не найдено" when the chat holds no message of
// ours with that id.
Result<std::int64_t> Resend(const Connection& c, const std::string& conv, const std::string& cid);
// When our copy of a message the server confirmed at `postedAt` (ms) under
// the chat's time-to-live expires: the moment the server drops the peer's
// copy. 0 (none named) is the server's own day, a negative one never.
inline constexpr std::int64_t kServerDefaultTTL = 24 * 3600;
std::int64_t ownExpiry(std::int64_t ttl, std::int64_t postedAt);

// The chats one round of the outbox sent something in, and whether it
// stopped because the server could not be reached.
struct OutboxRound {
  ChangedChats sent;
  bool lineDown = false;
};
// Sends our messages waiting in the vault (Unconfirmed), each chat's in the
// order they were written, under their own client ids, as Resend does. The
// first one that cannot reach the server ends the round (the rest wait for
// the next) and sets the connection's outboxWaiting; one refused for another
// reason (a paused chat) holds back the later ones of its chat only and
// waits for the user's "Повторить". Clears outboxWaiting first, so a send
// that starts to wait meanwhile sets it again.
OutboxRound SendWaiting(const Connection& c);
struct SentFile {
  std::string kind;
  std::int64_t seq = 0;
};
// Reads, seals, uploads and sends the file at `path` (at most kMaxSendFile
// bytes), recorded and confirmed as Send records a text.
Result<SentFile> SendFile(const Connection& c, const std::string& conv, const std::string& path);
// The same for a file the page already holds (dropped or pasted): `name`
// gives its kind, media type and the name the peer sees (only its last
// element; "файл" when empty); the same kMaxSendFile bound.
Result<SentFile> SendFileBytes(const Connection& c, const std::string& conv, const std::string& name,
                               const Bytes& data);
// Writes the received file, decrypted, to `target` and returns that path.
Result<std::string> SaveAttachment(const Connection& c, const std::string& conv, std::int64_t seq,
                                   const std::string& target);
Status DeleteMessage(const Connection& c, const std::string& conv, std::int64_t seq);
Status ClearChat(const Connection& c, const std::string& conv);
// Gives our text `seq` a new text: sends the peer an "edit" payload, then
// changes our copy and marks it Edited. "пустое сообщение" for white space
// only; NotFound "сообщение не найдено" unless the chat holds a text of
// ours under that seq that the server confirmed and nobody deleted; the
// post's error otherwise, and then nothing changes here.
Status EditMessage(const Connection& c, const std::string& conv, std::int64_t seq, const std::string& text);
// Tells the peer the user is typing in the chat: a "typing" payload, which
// the peer shows for a moment and keeps nowhere. Refused like Send for a
// chat without a peer or one whose sends are paused.
Status Typing(const Connection& c, const std::string& conv);
// Sets the chat's time-to-live in seconds; NotFound "чат не найден" when the
// vault has no such chat (nothing is saved then).
Status SetTTL(Store& store, const std::string& conv, std::int64_t seconds);
// The chat's time-to-live, 0 when the vault has no such chat.
std::int64_t ttlOf(const Store& store, const std::string& conv);

// ---- The safety number ----

// A conversation's safety number as the page shows it.
struct ChatSafety {
  std::string digits;           // 60 digits
  bool verified = false;        // the user marked it as compared
  std::int64_t changedAt = 0;   // the chat's KeyChangedAt: 0 when never
  std::size_t peerDevices = 0;  // the peer's devices the number covers
  std::int64_t ownDeviceAt = 0;  // when a new device of this account was last seen: 0 when never
};
// Computes the number from what a send would use now: this device's keys
// with the other devices the server lists for this account, and the peer's
// devices a send addresses. Both lists are fetched from the server on every
// call, outside the vault lock, and noted as the Messenger notes every list
// (a change files its notice and may pause the chat); the call then clears
// the chat's KeyChanged. Errors: NotFound "чат не найден" when the
// vault has no such chat or it has no peer, Invalid "нет ключей устройства"
// before the device has keys, or the server's.
Result<ChatSafety> SafetyNumber(const Connection& c, const std::string& conv);
// Marks the chat's number as compared with the peer, or takes the mark off;
// either way the chat's KeyChanged and SendPaused are cleared. NotFound
// "чат не найден" when the vault has no such chat.
Status SetVerified(Store& store, const std::string& conv, bool verified);

// ---- Attachments ----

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
