// The dispatcher: the method table, the connection gate, argument reading,
// the methods answered inline and the guard that turns any escaped failure
// into an answer.
#include "rpc.h"

#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>

#include "bridge.h"
#include "main.h"
#include "phone.h"
#include "platform_common.h"
#include "version.h"

namespace zivra {

using nlohmann::json;

// ---------------------------------------------------------------- envelope

std::string dumpJSON(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dumpJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string rpcResult(const json& data) {
  // json keeps its members sorted by name, which is the envelope's order.
  json envelope = json::object();
  envelope["data"] = data;
  envelope["ok"] = true;
  return dumpJSON(envelope);
}

std::string rpcResult(const Error& error) {
  json envelope = json::object();
  envelope["error"] = error.text;
  envelope["ok"] = false;
  return dumpJSON(envelope);
}

std::string rpcResultText(std::string_view jsonText) {
  // "data" sorts before "ok"; the text is a JSON value already.
  std::string out = "{\"data\":";
  out += jsonText;
  out += ",\"ok\":true}";
  return out;
}

std::string rpcResult(const Result<json>& result) {
  return result ? rpcResult(*result) : rpcResult(result.error());
}

// ---------------------------------------------------------------- arguments

const std::string& argAt(const std::vector<std::string>& args, std::size_t i) {
  static const std::string kEmpty;
  return i < args.size() ? args[i] : kEmpty;
}

std::int64_t numberArg(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t n = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (limit - digit) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
    }
    n = n * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(n);
  return n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(n);
}

namespace {

// The length of the white-space character that starts at pos, or 0.
std::size_t spaceAt(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (left >= 2 && c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned char c1 = byte(1), c2 = byte(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = spaceAt(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t cut = 0;
    for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
      if (spaceAt(text, text.size() - k) == k) {
        cut = k;
        break;
      }
    }
    if (cut == 0) break;
    text.remove_suffix(cut);
  }
  return std::string(text);
}

std::string lowerText(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
      continue;
    }
    if (c != 0xD0 || i + 1 >= out.size()) continue;
    auto next = static_cast<unsigned char>(out[i + 1]);
    if (next >= 0x90 && next <= 0x9F) {  // А..П -> а..п
      out[i + 1] = static_cast<char>(next + 0x20);
    } else if (next >= 0xA0 && next <= 0xAF) {  // Р..Я -> р..я
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(next - 0x20);
    } else if (next >= 0x80 && next <= 0x8F) {  // Ѐ..Џ -> ѐ..џ
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(next + 0x10);
    }
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------- the table

namespace {

using Args = std::vector<std::string>;
using Handler = std::string (*)(Bridge&, const Args&);

struct Method {
  Handler run;
  bool needsConnection;
};

const std::string& a(const Args& args, std::size_t i) { return argAt(args, i); }
std::int64_t n(const Args& args, std::size_t i) { return numberArg(argAt(args, i)); }

std::string okObject() { return rpcResult(json{{"ok", true}}); }

std::string appInfo(Bridge& b, const Args&) {
  return rpcResult(json{{"state", b.path()}, {"version", std::string(appVersion)}});
}

std::string history(Bridge& b, const Args& args) {
  // The connection may have ended between the gate and here.
  if (!b.api()) return rpcResult(Error{"нет соединения"});
  return b.History(a(args, 0));
}

std::string phoneChats(Bridge& b, const Args&) { return rpcResultText(b.phoneChatsJSON()); }

std::string phoneHistory(Bridge& b, const Args& args) {
  auto text = b.phoneHistoryJSON(a(args, 0));
  return text ? rpcResultText(*text) : rpcResult(text.error());
}

std::string phoneStartChat(Bridge& b, const Args& args) {
  auto conv = b.phoneStartChat(a(args, 0));
  return conv ? rpcResult(json{{"conv", *conv}}) : rpcResult(conv.error());
}

std::string phoneSetTTL(Bridge& b, const Args& args) {
  auto done = b.phoneSetTTL(a(args, 0), n(args, 1));
  return done ? okObject() : rpcResult(done.error());
}

std::string phoneTTL(Bridge& b, const Args& args) {
  const std::int64_t sec = b.ttlOf(a(args, 0));
  return rpcResult(json{{"label", phoneTTLLabel(sec)}, {"sec", sec}});
}

std::string saveDialog(Bridge&, const Args& args) {
  const std::string& name = a(args, 0);
  return rpcResult(json(saveFileHook(name.empty() ? "file.bin" : name)));
}

const std::map<std::string, Method, std::less<>>& methods() {
  static const std::map<std::string, Method, std::less<>> table{
      {"appInfo", {appInfo, false}},
      {"hasVault", {[](Bridge& b, const Args&) { return b.HasVault(); }, false}},
      {"createVault",
       {[](Bridge& b, const Args& x) {
          return b.CreateVault(a(x, 0), a(x, 1), a(x, 2), a(x, 3), a(x, 4));
        },
        false}},
      {"unlockVault", {[](Bridge& b, const Args& x) { return b.UnlockVault(a(x, 0)); }, false}},
      {"login",
       {[](Bridge& b, const Args& x) { return b.Login(a(x, 0), a(x, 1), a(x, 2), a(x, 3)); },
        false}},
      {"register",
       {[](Bridge& b, const Args& x) { return b.Register(a(x, 0), a(x, 1), a(x, 2), a(x, 3)); },
        false}},
      {"quickLogin",
       {[](Bridge& b, const Args& x) { return b.QuickLogin(a(x, 0), a(x, 1), a(x, 2), a(x, 3)); },
        false}},
      {"logout", {[](Bridge& b, const Args&) { return b.Logout(); }, false}},
      {"forgetLogin", {[](Bridge& b, const Args&) { return b.forgetLogin(); }, false}},
      {"me", {[](Bridge& b, const Args&) { return b.Me(); }, true}},
      {"chats", {[](Bridge& b, const Args&) { return b.Chats(); }, true}},
      {"startChat", {[](Bridge& b, const Args& x) { return b.StartChat(a(x, 0)); }, true}},
      {"history", {history, true}},
      {"send", {[](Bridge& b, const Args& x) { return b.Send(a(x, 0), a(x, 1)); }, true}},
      {"sendFile", {[](Bridge& b, const Args& x) { return b.SendFile(a(x, 0), a(x, 1)); }, true}},
      {"saveAttachment",
       {[](Bridge& b, const Args& x) { return b.SaveAttachment(a(x, 0), n(x, 1), a(x, 2)); },
        true}},
      {"deleteMessage",
       {[](Bridge& b, const Args& x) { return b.DeleteMessage(a(x, 0), n(x, 1)); }, true}},
      {"clearChat", {[](Bridge& b, const Args& x) { return b.ClearChat(a(x, 0)); }, true}},
      {"setTTL", {[](Bridge& b, const Args& x) { return b.SetTTL(a(x, 0), n(x, 1)); }, true}},
      {"phoneChats", {phoneChats, true}},
      {"phoneHistory", {phoneHistory, true}},
      {"phoneStartChat", {phoneStartChat, true}},
      {"phoneSetTTL", {phoneSetTTL, true}},
      {"phoneTTL", {phoneTTL, true}},
      {"pickFile", {[](Bridge&, const Args&) { return rpcResult(json(pickFileHook())); }, false}},
      {"saveDialog", {saveDialog, false}},
      {"defaultDir", {[](Bridge&, const Args&) { return rpcResult(json(docsPath())); }, false}},
  };
  return table;
}

std::string dispatch(Bridge& bridge, const std::string& method, const Args& args) {
  const auto& table = methods();
  const auto it = table.find(method);
  if (it == table.end()) return rpcResult(Error{"неизвестный метод: " + method});
  if (it->second.needsConnection && !(bridge.api() && bridge.messenger())) {
    return rpcResult(Error{"нет соединения — войдите в аккаунт заново"});
  }
  return it->second.run(bridge, args);
}

}  // namespace

std::string Bridge::call(const std::string& method, const std::vector<std::string>& args) {
  try {
    return dispatch(*this, method, args);
  } catch (const std::exception& e) {
    return rpcResult(Error{std::string("внутренняя ошибка: ") + e.what()});
  } catch (...) {
    return rpcResult(Error{"внутренняя ошибка: неизвестный сбой"});
  }
}

// ---------------------------------------------------------------- forgetLogin

std::string Bridge::forgetLogin() {
  std::string vault = path();
  if (vault.empty()) vault = defaultStatePath();

  // The connection goes first: an engine left polling would save the vault
  // again right after its file was removed.
  dropConnection(/*clearStore=*/true);

  std::vector<std::string> failed;
  for (const char* suffix : {"", ".key", ".ver"}) {
    const std::string file = vault + suffix;
    std::error_code ec;
    std::filesystem::remove(file, ec);  // a missing file is no failure
    if (ec) failed.push_back(file);
  }
  if (failed.empty()) return okObject();
  std::string list;
  for (const auto& file : failed) list += (list.empty() ? "" : ", ") + file;
  return rpcResult(Error{"не удалось удалить: " + list});
}

}  // namespace zivra
