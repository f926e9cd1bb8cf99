#include "bridge/rpc.h"

#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bridge/account.h"
#include "bridge/chats.h"
#include "bridge/quicklogin.h"
#include "bridge/views.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/version.h"
#include "crypto/base64.h"
#include "platform/platform_common.h"

namespace zivra {

using nlohmann::json;

// ---------------------------------------------------------------- envelope

std::string rpcResultText(std::string_view jsonText) {
  // "data" sorts before "ok"; the text is a JSON value already.
  std::string out = "{\"data\":";
  out += jsonText;
  out += ",\"ok\":true}";
  return out;
}

std::string rpcResult(const Error& error) {
  // json keeps its members sorted by name, which is the envelope's order.
  json envelope = json::object();
  envelope["error"] = error.text;
  envelope["ok"] = false;
  return dumpJSON(envelope);
}

std::string rpcResult(const Result<std::string>& jsonText) {
  return jsonText ? rpcResultText(*jsonText) : rpcResult(jsonText.error());
}

std::string rpcResult(const Status& result) {
  return result ? rpcResultText(R"({"ok":true})") : rpcResult(result.error());
}

// ---------------------------------------------------------------- reading a call

namespace {

std::string textOrEmpty(const json& value) {
  return value.is_null() ? std::string() : value.get<std::string>();
}

// method and args as the page sends them; throws the reader's type errors.
RpcCall callOf(const json& method, const json& args) {
  RpcCall out;
  out.method = textOrEmpty(method);
  if (!args.is_null()) {
    for (const json& arg : args.get<std::vector<json>>()) out.args.push_back(textOrEmpty(arg));
  }
  return out;
}

const json& memberOrNull(const json& object, const char* name) {
  static const json kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

}  // namespace

namespace {
constexpr const char* kUnreadableRequest = "запрос страницы не читается";
}  // namespace

Result<RpcCall> readRpcBody(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    json value;
    in >> value;
    if (value.is_null()) return RpcCall{};
    if (!value.is_object()) {
      return fail(kUnreadableRequest);
    }
    return callOf(memberOrNull(value, "method"), memberOrNull(value, "args"));
  } catch (const json::exception&) {
    // The library's own words (positions, token names) mean nothing to a user.
    return fail(kUnreadableRequest);
  }
}

Result<RpcCall> readRpcArray(std::string_view argsJSON) {
  try {
    const json given = json::parse(argsJSON);
    static const json kNull;
    return callOf(given.size() > 0 ? given.at(0) : kNull, given.size() > 1 ? given.at(1) : kNull);
  } catch (const json::exception&) {
    // The library's own words (positions, token names) mean nothing to a user.
    return fail(kUnreadableRequest);
  }
}

const std::string& argAt(const std::vector<std::string>& args, std::size_t i) {
  static const std::string kEmpty;
  return i < args.size() ? args[i] : kEmpty;
}

// ---------------------------------------------------------------- the table

namespace {

using Args = std::vector<std::string>;
// A row of a method open to every caller, and one behind the connection gate.
using OpenRow = std::string (*)(Bridge&, const Args&);
using ConnectedRow = std::string (*)(Bridge&, const Connection&, const Args&);

struct Method {
  OpenRow open = nullptr;
  ConnectedRow connected = nullptr;
};

const std::string& a(const Args& args, std::size_t i) { return argAt(args, i); }
std::int64_t n(const Args& args, std::size_t i) { return numberArg(argAt(args, i)); }

// The operation's value written by a view, or its error.
template <class T, class View>
std::string answer(const Result<T>& result, View view) {
  return result ? rpcResultText(view(*result)) : rpcResult(result.error());
}

// The page says when its window gains or loses the user's focus, so that
// messages arriving meanwhile raise a desktop notification.
Status windowFocus(Bridge& b, const std::string& focused) {
  if (focused != "true" && focused != "false") return fail("windowFocus: нужно true или false");
  b.setFocused(focused == "true");
  return {};
}

// The seq a history page ends before: none (the newest page) when the
// argument is missing or empty.
std::optional<std::int64_t> pageBefore(const Args& x, std::size_t i) {
  if (a(x, i).empty()) return std::nullopt;
  return n(x, i);
}

// The rows that reach the open conversation: an empty argument stands for
// the current one, and opening one makes it current.
std::string historyRow(Bridge& b, const Connection& c, const Args& x) {
  const std::string conv = b.convOrCurrent(a(x, 0));
  b.setCurConv(conv);
  // The older method fetches every time and says when the server failed.
  if (auto fetched = fetchLatest(c, conv); !fetched) return rpcResult(fetched.error());
  return rpcResultText(shortHistoryView(History(c, conv, pageBefore(x, 1))));
}

std::string phoneHistoryRow(Bridge& b, const Connection& c, const Args& x) {
  const std::string conv = b.convOrCurrent(a(x, 0));
  b.setCurConv(conv);
  const std::vector<Message> page = History(c, conv, pageBefore(x, 1));
  return rpcResultText(historyView(page, Quoted(*c.store, conv, page)));
}

template <bool kRewriteLogin, std::string (*kView)(const PeerChat&)>
std::string startChatRow(Bridge& b, const Connection& c, const Args& x) {
  auto peer = StartChat(c, a(x, 0), kRewriteLogin);
  if (peer) b.setCurConv(peer->conv);
  return answer(peer, kView);
}

// The older method accepts a chat the vault does not hold and answers the
// time-to-live asked for all the same.
std::string setTTLRow(Bridge&, const Connection& c, const Args& x) {
  const std::int64_t seconds = n(x, 1);
  Status set = SetTTL(*c.store, a(x, 0), seconds);
  if (!set && set.error().kind != ErrorKind::NotFound) return rpcResult(set.error());
  return rpcResultText(ttlSetView(seconds));
}

std::string phoneSetTTLRow(Bridge& b, const Connection& c, const Args& x) {
  const std::string conv = b.convOrCurrent(a(x, 0));
  if (conv.empty()) return rpcResult(Error{"чат не выбран"});
  return rpcResult(SetTTL(*c.store, conv, n(x, 1)));
}

// The mark takes exactly "true" or "false", so a page that sends something
// else never marks a number by accident.
std::string setVerifiedRow(Bridge&, const Connection& c, const Args& x) {
  const std::string& mark = a(x, 1);
  if (mark != "true" && mark != "false") return rpcResult(Error{"неверное значение отметки"});
  return rpcResult(SetVerified(*c.store, a(x, 0), mark == "true"));
}

// sendFile(conv, path) sends a file from disk; sendFile(conv, "", name,
// base64) one the page holds already (dropped or pasted), its bytes in the
// standard alphabet. The size is checked on the text before it is decoded,
// so an oversized paste never doubles in memory.
std::string sendFileRow(Bridge& b, const Connection& c, const Args& x) {
  const std::string conv = b.convOrCurrent(a(x, 0));
  if (x.size() < 4) return answer(SendFile(c, conv, a(x, 1)), sentFileView);
  const std::string& text = a(x, 3);
  if (text.size() > stdB64Size(kMaxSendFile)) return rpcResult(Error{"файл больше 40 МБ"});
  auto data = fromStdB64(text);
  if (!data) return rpcResult(Error{"файл передан в неверном виде"});
  return answer(SendFileBytes(c, conv, a(x, 2), *data), sentFileView);
}

const std::map<std::string, Method, std::less<>>& methods() {
  using C = const Connection&;
  static const std::map<std::string, Method, std::less<>> table{
      // The program, the vault and the sign-in.
      {"appInfo", {.open = [](Bridge& b, const Args&) {
         return rpcResultText(appInfoView(b.path(), HasVault(b), std::string(appVersion), b.defaultServer()));
       }}},
      {"hasVault", {.open = [](Bridge& b, const Args&) {
         return rpcResultText(vaultExistsView(HasVault(b)));
       }}},
      {"createVault", {.open = [](Bridge& b, const Args& x) {
         Status made = CreateVault(b, a(x, 0), a(x, 1), a(x, 2), a(x, 3), a(x, 4));
         return made ? rpcResultText(createdView(a(x, 2), a(x, 1))) : rpcResult(made.error());
       }}},
      {"unlockVault", {.open = [](Bridge& b, const Args& x) {
         return answer(UnlockVault(b, a(x, 0)), unlockedView);
       }}},
      {"login", {.open = [](Bridge& b, const Args& x) {
         Status in = SignIn(b, a(x, 0), a(x, 1), a(x, 2), a(x, 3), /*registering=*/false);
         return in ? rpcResultText(signedInView(a(x, 1))) : rpcResult(in.error());
       }}},
      {"register", {.open = [](Bridge& b, const Args& x) {
         Status in = SignIn(b, a(x, 0), a(x, 1), a(x, 2), a(x, 3), /*registering=*/true);
         return in ? rpcResultText(signedInView(a(x, 1))) : rpcResult(in.error());
       }}},
      {"quickLogin", {.open = [](Bridge& b, const Args& x) {
         Status in = QuickLogin(b, a(x, 0), a(x, 1), a(x, 2), a(x, 3), a(x, 4));
         return in ? rpcResultText(signedInView(a(x, 0))) : rpcResult(in.error());
       }}},
      {"logout", {.open = [](Bridge& b, const Args&) { return rpcResult(Logout(b)); }}},
      {"forgetLogin", {.open = [](Bridge& b, const Args&) { return rpcResult(forgetLogin(b)); }}},
      {"signOut", {.open = [](Bridge& b, const Args&) { return rpcResult(SignOut(b)); }}},
      {"me", {.connected = [](Bridge&, C c, const Args&) {
         return rpcResultText(accountView(Me(*c.store)));
       }}},
      // The chats: the page's methods and the older ones over the same operations.
      {"chats", {.connected = [](Bridge&, C c, const Args&) {
         return rpcResultText(shortChatListView(Chats(*c.store)));
       }}},
      {"phoneChats", {.connected = [](Bridge&, C c, const Args&) {
         return rpcResultText(chatListView(Chats(*c.store)));
       }}},
      {"startChat", {.connected = startChatRow<false, shortOpenedChatView>}},
      {"phoneStartChat", {.connected = startChatRow<true, openedChatView>}},
      {"history", {.connected = historyRow}},
      {"phoneHistory", {.connected = phoneHistoryRow}},
      {"send", {.connected = [](Bridge& b, C c, const Args& x) {
         // The fourth argument, when given, is the seq of the message answered.
         return answer(Send(c, b.convOrCurrent(a(x, 0)), a(x, 1), a(x, 2), n(x, 3)), sentTextView);
       }}},
      {"editMessage", {.connected = [](Bridge& b, C c, const Args& x) {
         return rpcResult(EditMessage(c, b.convOrCurrent(a(x, 0)), n(x, 1), a(x, 2)));
       }}},
      {"typing", {.connected = [](Bridge& b, C c, const Args& x) {
         return rpcResult(Typing(c, b.convOrCurrent(a(x, 0))));
       }}},
      {"resend", {.connected = [](Bridge& b, C c, const Args& x) {
         return answer(Resend(c, b.convOrCurrent(a(x, 0)), a(x, 1)), sentTextView);
       }}},
      {"sendFile", {.connected = sendFileRow}},
      {"saveAttachment", {.connected = [](Bridge&, C c, const Args& x) {
         return answer(SaveAttachment(c, a(x, 0), n(x, 1), a(x, 2)), savedFileView);
       }}},
      {"deleteMessage", {.connected = [](Bridge&, C c, const Args& x) {
         return rpcResult(DeleteMessage(c, a(x, 0), n(x, 1)));
       }}},
      {"clearChat", {.connected = [](Bridge&, C c, const Args& x) {
         return rpcResult(ClearChat(c, a(x, 0)));
       }}},
      {"setTTL", {.connected = setTTLRow}},
      {"phoneSetTTL", {.connected = phoneSetTTLRow}},
      {"phoneTTL", {.connected = [](Bridge&, C c, const Args& x) {
         return rpcResultText(ttlView(ttlOf(*c.store, a(x, 0))));
       }}},
      {"safetyNumber", {.connected = [](Bridge&, C c, const Args& x) {
         return answer(SafetyNumber(c, a(x, 0)), safetyNumberView);
       }}},
      {"setVerified", {.connected = setVerifiedRow}},
      // The desktop around the page.
      {"pickFile", {.open = [](Bridge&, const Args&) {
         return rpcResultText(textView(pickFileHook()));
       }}},
      {"saveDialog", {.open = [](Bridge&, const Args& x) {
         return rpcResultText(textView(saveFileHook(a(x, 0).empty() ? "file.bin" : a(x, 0))));
       }}},
      {"defaultDir", {.open = [](Bridge&, const Args&) {
         return rpcResultText(textView(docsPath()));
       }}},
      {"windowFocus", {.open = [](Bridge& b, const Args& x) {
         return rpcResult(windowFocus(b, a(x, 0)));
       }}},
  };
  return table;
}

std::string dispatch(Bridge& bridge, const std::string& method, const Args& args) {
  const auto& table = methods();
  const auto it = table.find(method);
  if (it == table.end()) return rpcResult(Error{"неизвестный метод: " + method});
  if (it->second.open) return it->second.open(bridge, args);
  // One copy of the connection serves the whole operation, so a sign-out
  // meanwhile cannot leave it half there.
  const Connection c = bridge.connection();
  if (!(c.store && c.api && c.msg)) {
    return rpcResult(Error{"нет соединения — войдите в аккаунт заново", 0, ErrorKind::Auth});
  }
  return it->second.connected(bridge, c, args);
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

}  // namespace zivra
