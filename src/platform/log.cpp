/*
 * Lines are written one at a time under the logger's single mutex. logText takes the local time,
 * builds the prefix, appends the message and a missing line feed, and passes the line to the sink,
 * or to standard error when none is set. logToSink swaps the destination under the same lock.
 * logOnce records each message in a set first, so a repeat is dropped.
 */
#include "platform/log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zivra {
namespace {

struct Logger {
  std::mutex mu;
  LogPrefix prefix = LogPrefix::DateTime;
  LogSink sink;  // empty: standard error
  std::set<std::string, std::less<>> once;  // messages logOnce has written
};

Logger& logger() {
  static Logger* instance = new Logger;  // never destroyed: threads may log during exit
  return *instance;
}

std::string prefixText(LogPrefix prefix, const std::tm& t) {
  // The date-and-time prefix needs 20 characters, so 32 is enough. If strftime ever ran out of
  // room it would return 0, and the prefix would be empty.
  char text[32];
  std::size_t n = prefix == LogPrefix::DateTime
                      ? std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &t)
                      : std::strftime(text, sizeof text, "%H:%M:%S ", &t);
  return std::string(text, n);
}

void writeStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void setLogPrefix(LogPrefix prefix) {
  std::lock_guard lock(logger().mu);
  logger().prefix = prefix;
}

void logToStderr() { logToSink(nullptr); }

void logToFile(platform::AppendFile file) {
  auto shared = std::make_shared<platform::AppendFile>(std::move(file));
  logToSink([shared](std::string_view line) { (void)shared->write(line); });
}

void logToSink(LogSink sink) {
  LogSink old;
  {
    std::lock_guard lock(logger().mu);
    old = std::exchange(logger().sink, std::move(sink));
  }
  // The old destination (perhaps the last owner of a file) goes outside the lock.
}

void logText(std::string_view message) {
  // The time is read before the lock is taken, so lines from racing threads can be written
  // slightly out of time order.
  std::tm now = platform::localTime(std::time(nullptr));
  Logger& log = logger();
  std::lock_guard lock(log.mu);
  std::string line = prefixText(log.prefix, now);
  line.append(message);
  if (!message.ends_with('\n')) line += '\n';
  if (log.sink) log.sink(line);
  else writeStderr(line);
}

void logOnce(std::string_view message) {
  {
    std::lock_guard lock(logger().mu);
    // The check and the insert happen together under the lock, so only one of several racing
    // threads wins. The lock is released before logText because the mutex is not recursive.
    if (!logger().once.emplace(message).second) return;
  }
  logText(message);
}

}  // namespace zivra
