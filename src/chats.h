// Helpers of the chat operations: how a typed login is normalised and turned
// into a conversation, how a file's kind and media type follow from its
// name, and how a message time is shown. The chat operations themselves are
// Bridge members (chats.cpp, declared in bridge.h).
//
// Pure functions except openPeerChat, which asks the server; all are safe on
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "media.h"
#include "result.h"
#include "store.h"

namespace zivra {

// The largest file SendFile sends: 40 MiB, inclusive.
inline constexpr std::size_t kMaxSendFile = 41943040;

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

// A message time for the history: "" for 0 or less, "HH:MM" when it falls on
// the same local calendar day as `now`, otherwise "DD.MM HH:MM".
std::string fmtTime(std::int64_t ms, std::int64_t now = nowMs());

// The chat's messages sorted by seq (none when the vault has no such chat),
// and the chat marked read. A failed save of the marking is not reported.
std::vector<Message> readChat(Store& store, const std::string& conv);

// A received attachment with its message, opened.
struct OpenedAttachment {
  Message message;
  Bytes plain;
};
// Finds message `seq` of the chat, downloads its attachment and decrypts it.
// Errors by kind: NotFound "файл не найден" (no vault, no such message, or
// no attachment); Network "нет соединения" without a server client, or the
// server's error text (kind Network whatever the server said); Damaged "не удалось расшифровать файл".
Result<OpenedAttachment> fetchAttachment(const Store* store, const API* api,
                                         const std::string& conv, std::int64_t seq);

// Envelope kinds that carry payloads a history fetch applies.
bool isHistoryKind(std::string_view kind);

}  // namespace zivra
