// The page's own views: the chat list with each chat's time-to-live and the
// expiry of its last message, the history with times in milliseconds, and
// the time-to-live label. The view operations are Bridge members (phone.cpp,
// declared in bridge.h); they return plain values, which the dispatcher wraps.
//
// Pure function; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zivra {

// "∞" below 0, "24ч" for 0 (the server's default), "<n>с" up to 59 seconds,
// "<n>ч" for whole hours (never turned into days), otherwise "<n>м" with the
// seconds dropped.
std::string phoneTTLLabel(std::int64_t seconds);

}  // namespace zivra
