// The page's JSON: what the operations return (chats, messages, sent
// things, the account) written as the values the page's methods answer and
// its "sync" event carries, each with its members in a fixed order.
//
// Two shapes exist for the chat list and the history. The page's own
// (chatListView, historyView) adds times in milliseconds, expiries, the
// time-to-live and the peer's uid, and has a word of its own for a video;
// the short one (shortChatListView, shortHistoryView) is what the older
// methods "chats" and "history" answer and what the "sync" event carries.
// Both chat list shapes end with "verified", "key_changed" and
// "send_paused", each present only when true.
//
// Every function is pure and safe on any thread, and returns JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bridge/account.h"
#include "bridge/chats.h"
#include "messaging/sync.h"
#include "vault/store.h"

namespace zivra {

// Chat lists, in the order given.
std::string chatListView(const std::vector<ChatSummary>& chats);
std::string shortChatListView(const std::vector<ChatSummary>& chats);
// Histories, in the order given. The page's shape adds "edited" (true, only
// when set) and, for a reply, "reply_to" with its seq and "reply": the
// quoted message as `quoted` holds it ({"seq","mine","kind","body",
// "deleted"}, and "name" when it has one), left out when `quoted` lacks it.
std::string historyView(const std::vector<Message>& messages,
                        const std::map<std::int64_t, Message>& quoted = {});
std::string shortHistoryView(const std::vector<Message>& messages);

// The "sync" event: {"chats": the short chat list, "changed": the
// conversations the poll changed}.
std::string syncEventView(const std::vector<ChatSummary>& chats, const ChangedChats& changed);

// {"conv"} of an opened chat, and {"conv","login"} in the older shape.
std::string openedChatView(const PeerChat& peer);
std::string shortOpenedChatView(const PeerChat& peer);
// {"seq"} of a sent text; {"kind","seq"} of a sent file.
std::string sentTextView(std::int64_t seq);
std::string sentFileView(const SentFile& sent);
// {"path"} of a saved file.
std::string savedFileView(const std::string& path);
// {"label","sec"} of a chat's time-to-live; {"ttl"} of one just set.
std::string ttlView(std::int64_t seconds);
std::string ttlSetView(std::int64_t seconds);
// {"digits","verified","changed_at","devices","own_device_at"} of a chat's
// safety number.
std::string safetyNumberView(const ChatSafety& safety);

// {"login","server","uid"} of the open vault's account.
std::string accountView(const SignedInAccount& account);
// {"login"} of a sign-in; {"login","server"} of a vault created; {"server"}
// of a vault unlocked; {"exists"} of the vault file.
std::string signedInView(const std::string& login);
std::string createdView(const std::string& login, const std::string& server);
std::string unlockedView(const std::string& server);
std::string vaultExistsView(bool exists);
// {"state","vault","version"} of the program: the vault's path, whether a vault
// file is there (the start screen says so), and the version; "server", the
// server a sign-in goes to unless the page names another, when given.
std::string appInfoView(const std::string& state, bool vaultExists, const std::string& version,
                        const std::string& server = {});
// Any text as a JSON string (a path, a file name).
std::string textView(const std::string& text);

// A chat's time-to-live in the words the menu and the chips use: "выкл." below
// 0, "1 д" for 0 (the server's own day), otherwise the largest whole unit:
// "<n> д", "<n> ч", "<n> мин", or "<n> с" below a minute; any other period
// is told in whole minutes, the seconds dropped ("7 д", never "168ч").
std::string phoneTTLLabel(std::int64_t seconds);

// A message time for the history: "" for 0 or less, "HH:MM" when it falls on
// the same local calendar day as `now`, otherwise "DD.MM HH:MM".
std::string fmtTime(std::int64_t ms, std::int64_t now = nowMs());

}  // namespace zivra
