// The program's one line logger. Every line is a prefix (local date and time,
// or the time alone), the message, and a line feed when the message has none.
// Lines go to one program-wide destination: standard error until the start-up
// moves them to the log file.
//
// Every routine is safe to call from any thread; writes are serialised, so
// lines never interleave. The destination is called under the logger's lock
// and must not log itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zivra {

enum class LogPrefix {
  DateTime,  // "2026/12/13 15:17:05 "
  TimeOnly,  // "15:17:05 "
};

// Receives each finished line, prefix and line feed included.
using LogSink = std::function<void(std::string_view line)>;

void setLogPrefix(LogPrefix prefix);
void logToStderr();
// Lines are appended to the file, which the logger keeps open until it is
// replaced; write failures are dropped, since there is nowhere to report them.
void logToFile(platform::AppendFile file);
void logToSink(LogSink sink);

void logText(std::string_view message);

// Logs the message only the first time this process sees it: for refusals
// and other events that a hostile or broken client can repeat endlessly,
// where one line says all there is to say and a flood would bury the rest.
void logOnce(std::string_view message);

// Logs the parts joined, e.g. logLine("данные: ", dir).
template <class... Parts>
void logLine(const Parts&... parts) {
  std::string message;
  (message.append(std::string_view(parts)), ...);
  logText(message);
}

}  // namespace zivra
