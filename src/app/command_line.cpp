/*
 * Parses the leading switches into Options against a fixed table and builds the usage and version
 * texts. Parsing returns early with exit code 0 for help or version, or 2 with the usage for a
 * malformed switch. Text switches take a value after '=' or from the next argument; boolean ones
 * only after '='.
 */
#include "app/command_line.h"

#include <array>
#include <string_view>

#include "bridge/account.h"
#include "core/version.h"

namespace zivra {
namespace {

enum class Kind { Text, Boolean };

struct Switch {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;
};

// Table order is the order of the usage listing; defaultText is only shown, never stored into
// Options.
constexpr std::array<Switch, 5> kSwitches{{
    {"state", Kind::Text, "файл состояния", ""},
    {"selftest", Kind::Boolean, "проверить криптографию и выйти", "false"},
    {"window", Kind::Text, "режим окна: auto | webview2 | browser (browser работает без WebView2)",
     "auto"},
    {"console", Kind::Boolean,
     "запустить с журналом в консоли (удобно на Windows Server и для диагностики)", "false"},
    {"server", Kind::Text, "адрес сервера сообщений: http(s)://хост[:порт]", ZIVRA_DEFAULT_SERVER},
}};

// Width on screen: UTF-8 continuation bytes take no column.
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte not of the form 10xxxxxx, so each two-byte Cyrillic letter counts once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

const Switch* findSwitch(std::string_view name) {
  for (const Switch& s : kSwitches)
    if (s.name == name) return &s;
  return nullptr;
}

// Matched by name, so a new table entry needs its own line here.
void store(Options& options, const Switch& s, const std::string& text, bool on) {
  if (s.name == "state") options.state = text;
  if (s.name == "window") options.window = text;
  if (s.name == "selftest") options.selftest = on;
  if (s.name == "console") options.console = on;
  if (s.name == "server") options.server = text;
}

ParseOutcome complaint(std::string text) {
  ParseOutcome out;
  out.exitCode = 2;
  out.message = text + "\n" + switchList();
  return out;
}

}  // namespace

std::string switchList() {
  std::string out = "Использование: zivra [ключи]\n";
  for (const Switch& s : kSwitches) {
    std::string head = "  -" + std::string(s.name);
    if (s.kind == Kind::Text) head += " <текст>";
    out += head;
    // Pads to column 20 with at least one space: "  -state <текст>" is 16 columns and gets 4.
    out.append(columns(head) < 20 ? 20 - columns(head) : 1, ' ');
    out += std::string(s.help) + " (по умолчанию ";
    out += s.kind == Kind::Text ? "\"" + std::string(s.defaultText) + "\"" : std::string(s.defaultText);
    out += ")\n";
  }
  // Not a switch of the table: it ends the program before anything starts.
  out += "  -version          показать версию и сборку и выйти\n";
  return out;
}

std::string versionText() {
  return "Zivra " + std::string(appVersion) + " (" + std::string(buildStamp) + ")\n";
}

ParseOutcome parseCommandLine(std::span<const std::string> args) {
  ParseOutcome out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Parsing stops at the first argument that is not a switch; it and all later ones are left
    // unread.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is not a switch either
    if (arg == "--") break;
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return complaint("неверная запись ключа: " + std::string(arg));
    std::size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));

    const Switch* s = findSwitch(name);
    // Help and version answer only when not in the table, and end parsing at once, ignoring later
    // arguments.
    if (!s && (name == "h" || name == "help")) {
      out.exitCode = 0;
      out.message = switchList();
      return out;
    }
    if (!s && name == "version") {
      out.exitCode = 0;
      out.message = versionText();
      return out;
    }
    if (!s) return complaint("неизвестный ключ: -" + std::string(name));
    if (s->kind == Kind::Boolean) {
      if (value && *value != "true" && *value != "false")
        return complaint("неверное значение \"" + *value + "\" ключа -" + std::string(name));
      // A bare boolean switch means true: "-console" is true, "-console=false" false.
      store(out.options, *s, "", !value || *value == "true");
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return complaint("ключу нужно значение: -" + std::string(name));
      // "-state x" takes x even if x starts with a dash.
      value = args[++i];
    }
    if (s->name == "server") {
      // The address is stored in the form serverAddress returns, not as typed.
      auto address = serverAddress(*value);
      if (!address) return complaint("ключ -server: " + address.error().text);
      *value = *address;
    }
    // A repeated switch overwrites the earlier value.
    store(out.options, *s, *value, false);
  }
  return out;
}

}  // namespace zivra
