/*
 * Turns argv into an Options record in one pass. Every switch except --invite-required takes the
 * next argument as its value. Numbers are checked against each switch's range by a from_chars
 * helper. The first bad switch or value ends parsing with an error text. After the loop, a
 * certificate without a key, or a key without a certificate, is refused.
 */
#include "options.h"

#include <charconv>
#include <string_view>

namespace zivra::devserver {
namespace {

Result<int> number(std::string_view flag, std::string_view text, int min, int max) {
  int value = 0;
  // from_chars takes no leading '+' or spaces, and the end check refuses trailing text, so "80x"
  // fails while "80" passes.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return fail(std::string(flag) + ": expected a number from " + std::to_string(min) + " to " +
                std::to_string(max) + ", got \"" + std::string(text) + "\"");
  }
  return value;
}

// HOST:PORT, where HOST may be a bracketed IPv6 address.
Status parseListen(std::string_view text, Options& out) {
  // The last colon splits host from port, so "[::1]:8080" gives host "[::1]", whose brackets are
  // removed below, and port 8080. A leading colon would leave an empty host and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail("--listen: expected HOST:PORT");
  std::string_view host = text.substr(0, colon);
  // Unbracketed text such as "::1:80" also splits at the last colon, giving host "::1" and port
  // 80.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = number("--listen", text.substr(colon + 1), 0, 65535);
  if (!port) return std::unexpected(port.error());
  out.host = std::string(host);
  out.port = *port;
  return {};
}

}  // namespace

std::string usage() {
  return "usage: zivra-devserver [options]\n"
         "  --listen HOST:PORT      address to serve on (default 127.0.0.1:8787; port 0 picks a free one)\n"
         "  --db FILE               SQLite database file (default: in memory)\n"
         "  --tls-cert FILE         serve HTTPS with this PEM certificate chain\n"
         "  --tls-key FILE          and this PEM private key\n"
         "  --invite-required       registration needs an invite code\n"
         "  --invite CODE           add a one-time invite code (repeatable)\n"
         "  --rate-limit N          requests per second per client address, 0 for none (default 10000)\n"
         "  --login-attempts N      failed sign-ins per login per minute (default 10)\n"
         "  --pbkdf2-iterations N   password hashing cost for new passwords (default 120000)\n";
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--invite-required") {
      o.inviteRequired = true;
      continue;
    }
    // A switch at the end of argv has no value to read, and an unknown one cannot be told apart
    // yet, so the message names both cases.
    if (i + 1 >= argc) return fail(std::string(flag) + ": unknown switch or missing value");
    std::string_view value = argv[++i];
    Status st;
    if (flag == "--listen") {
      st = parseListen(value, o);
    } else if (flag == "--db") {
      o.dbPath = value;
    } else if (flag == "--tls-cert") {
      o.tlsCert = value;
    } else if (flag == "--tls-key") {
      o.tlsKey = value;
    } else if (flag == "--invite") {
      if (value.empty()) return fail("--invite: the code must not be empty");
      o.invites.emplace_back(value);
    } else if (flag == "--rate-limit") {
      auto n = number(flag, value, 0, 1000000);
      // The range starts at 0 because a rate limit of 0 turns the limiter off.
      if (n) o.rateLimit = *n; else st = std::unexpected(n.error());
    } else if (flag == "--login-attempts") {
      auto n = number(flag, value, 1, 1000000);
      if (n) o.loginAttempts = *n; else st = std::unexpected(n.error());
    } else if (flag == "--pbkdf2-iterations") {
      auto n = number(flag, value, 1000, 10000000);
      if (n) o.pbkdf2Iterations = *n; else st = std::unexpected(n.error());
    } else {
      return fail(std::string(flag) + ": unknown switch");
    }
    if (!st) return std::unexpected(st.error());
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) return fail("--tls-cert and --tls-key go together");
  return o;
}

}  // namespace zivra::devserver
