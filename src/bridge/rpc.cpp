#include "bridge/rpc.h"

#include <map>
#include <sstream>

#include "bridge/account.h"
#include "bridge/chats.h"
#include "core/json_text.h"
#include "bridge/views.h"
#include "platform/platform_common.h"
#include "bridge/quicklogin.h"
#include "core/text.h"
#include "core/version.h"

namespace zivra {

using nlohmann::json;

// ---------------------------------------------------------------- envelope

std::string rpcResult(const json& data) {
  // json keeps its members sorted by name, which is the envelope's order.
  json envelope = json::object();
  envelope["data"] = data;
  envelope["ok"] = true;
  return dumpJSON(envelope);
}

std::string rpcResult(const Answer& data) { return rpcResultText(dumpJSON(data)); }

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

std::string rpcResult(const Result<Answer>& result) {
  return result ? rpcResult(*result) : rpcResult(result.error());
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

Result<RpcCall> readRpcBody(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    json value;
    in >> value;
    if (value.is_null()) return RpcCall{};
    if (!value.is_object()) {
      return fail("cannot read a request object from " + std::string(value.type_name()));
    }
    return callOf(memberOrNull(value, "method"), memberOrNull(value, "args"));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<RpcCall> readRpcArray(std::string_view argsJSON) {
  try {
    const json given = json::parse(argsJSON);
    static const json kNull;
    return callOf(given.size() > 0 ? given.at(0) : kNull, given.size() > 1 ? given.at(1) : kNull);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

const std::string& argAt(const std::vector<std::string>& args, std::size_t i) {
  static const std::string kEmpty;
  return i < args.size() ? args[i] : kEmpty;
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

Result<Answer> appInfo(Bridge& b) {
  return Answer{{"state", b.path()}, {"version", std::string(appVersion)}};
}

// The page says when its window gains or loses the user's focus, so that
// messages arriving meanwhile raise a desktop notification.
Status windowFocus(Bridge& b, const std::string& focused) {
  if (focused != "true" && focused != "false") return fail("windowFocus: нужно true или false");
  b.setFocused(focused == "true");
  return {};
}

Result<Answer> saveDialog(const std::string& name) {
  return Answer(saveFileHook(name.empty() ? "file.bin" : name));
}

// Each row reads its arguments, runs its operation and wraps the result.
const std::map<std::string, Method, std::less<>>& methods() {
  static const std::map<std::string, Method, std::less<>> table{
      {"appInfo",
       {[](Bridge& b, const Args&) { return rpcResult(appInfo(b)); }, false}},
      {"hasVault",
       {[](Bridge& b, const Args&) { return rpcResult(HasVault(b)); }, false}},
      {"createVault",
       {[](Bridge& b, const Args& x) { return rpcResult(CreateVault(b, a(x, 0), a(x, 1), a(x, 2), a(x, 3), a(x, 4))); }, false}},
      {"unlockVault",
       {[](Bridge& b, const Args& x) { return rpcResult(UnlockVault(b, a(x, 0))); }, false}},
      {"login",
       {[](Bridge& b, const Args& x) { return rpcResult(Login(b, a(x, 0), a(x, 1), a(x, 2), a(x, 3))); }, false}},
      {"register",
       {[](Bridge& b, const Args& x) { return rpcResult(Register(b, a(x, 0), a(x, 1), a(x, 2), a(x, 3))); }, false}},
      {"quickLogin",
       {[](Bridge& b, const Args& x) { return rpcResult(QuickLogin(b, a(x, 0), a(x, 1), a(x, 2), a(x, 3))); }, false}},
      {"logout",
       {[](Bridge& b, const Args&) { return rpcResult(Logout(b)); }, false}},
      {"forgetLogin",
       {[](Bridge& b, const Args&) { return rpcResult(forgetLogin(b)); }, false}},
      {"me",
       {[](Bridge& b, const Args&) { return rpcResult(Me(b)); }, true}},
      {"chats",
       {[](Bridge& b, const Args&) { return rpcResult(Chats(b)); }, true}},
      {"startChat",
       {[](Bridge& b, const Args& x) { return rpcResult(StartChat(b, a(x, 0))); }, true}},
      {"history",
       {[](Bridge& b, const Args& x) { return rpcResult(History(b, a(x, 0))); }, true}},
      {"send",
       {[](Bridge& b, const Args& x) { return rpcResult(Send(b, a(x, 0), a(x, 1))); }, true}},
      {"sendFile",
       {[](Bridge& b, const Args& x) { return rpcResult(SendFile(b, a(x, 0), a(x, 1))); }, true}},
      {"saveAttachment",
       {[](Bridge& b, const Args& x) { return rpcResult(SaveAttachment(b, a(x, 0), n(x, 1), a(x, 2))); }, true}},
      {"deleteMessage",
       {[](Bridge& b, const Args& x) { return rpcResult(DeleteMessage(b, a(x, 0), n(x, 1))); }, true}},
      {"clearChat",
       {[](Bridge& b, const Args& x) { return rpcResult(ClearChat(b, a(x, 0))); }, true}},
      {"setTTL",
       {[](Bridge& b, const Args& x) { return rpcResult(SetTTL(b, a(x, 0), n(x, 1))); }, true}},
      {"phoneChats",
       {[](Bridge& b, const Args&) { return rpcResult(phoneChats(b)); }, true}},
      {"phoneHistory",
       {[](Bridge& b, const Args& x) { return rpcResult(phoneHistoryJSON(b, a(x, 0))); }, true}},
      {"phoneStartChat",
       {[](Bridge& b, const Args& x) { return rpcResult(phoneStartChat(b, a(x, 0))); }, true}},
      {"phoneSetTTL",
       {[](Bridge& b, const Args& x) { return rpcResult(phoneSetTTL(b, a(x, 0), n(x, 1))); }, true}},
      {"phoneTTL",
       {[](Bridge& b, const Args& x) { return rpcResult(phoneTTL(b, a(x, 0))); }, true}},
      {"pickFile",
       {[](Bridge&, const Args&) { return rpcResult(Answer(pickFileHook())); }, false}},
      {"saveDialog",
       {[](Bridge&, const Args& x) { return rpcResult(saveDialog(a(x, 0))); }, false}},
      {"defaultDir",
       {[](Bridge&, const Args&) { return rpcResult(Answer(docsPath())); }, false}},
      {"windowFocus",
       {[](Bridge& b, const Args& x) { return rpcResult(windowFocus(b, a(x, 0))); }, false}},
  };
  return table;
}

std::string dispatch(Bridge& bridge, const std::string& method, const Args& args) {
  const auto& table = methods();
  const auto it = table.find(method);
  if (it == table.end()) return rpcResult(Error{"неизвестный метод: " + method});
  if (it->second.needsConnection && !(bridge.api() && bridge.messenger())) {
    return rpcResult(Error{"нет соединения — войдите в аккаунт заново", 0, ErrorKind::Auth});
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

}  // namespace zivra
