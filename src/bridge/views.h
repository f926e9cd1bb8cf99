// The page's own views: the chat list with each chat's time-to-live and the
// expiry of its last message, the history with times in milliseconds,
// opening a chat by login, and the chat's time-to-live with its label.
//
// What they touch: the vault through Store::View and Store::Do, the server
// (a history fetch and the lookup of a login), the sync engine (through the
// history fetch) and the Bridge's current conversation. Every function is
// safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/bridge.h"
#include "core/result.h"

namespace zivra {

// The chat list of the page's own view, newest first.
Result<Answer> phoneChats(Bridge& b);
// The conversation's messages; the vault's when the server cannot be reached.
Result<Answer> phoneHistoryJSON(Bridge& b, const std::string& conv);
// {"conv"} of the direct conversation with the typed login; the stored login
// of an existing chat is rewritten to the one typed.
Result<Answer> phoneStartChat(Bridge& b, const std::string& login);
// Sets the chat's time-to-live; "чат не выбран" without a conversation,
// "чат не найден" when the vault has no such chat.
Status phoneSetTTL(Bridge& b, const std::string& conv, std::int64_t seconds);
// {"label","sec"}: the chat's time-to-live (0 when the vault has no such chat).
Result<Answer> phoneTTL(Bridge& b, const std::string& conv);

// "∞" below 0, "24ч" for 0 (the server's default), "<n>с" up to 59 seconds,
// "<n>ч" for whole hours (never turned into days), otherwise "<n>м" with the
// seconds dropped.
std::string phoneTTLLabel(std::int64_t seconds);

}  // namespace zivra
