// The dispatcher: the method table, the connection gate, argument reading,
// the methods answered inline and the guard that turns any escaped failure
// into an answer.
#include "rpc.h"

#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include "bridge.h"
#include "main.h"
#include "phone.h"
#include "platform_common.h"
#include "version.h"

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

// The failure envelope carries only the text; Error::status is not sent.
std::string rpcResult(const Error& error) {
  json envelope = json::object();
  envelope["error"] = error.text;
  envelope["ok"] = false;
  return dumpJSON(envelope);
}

// jsonText is pasted in without parsing, so it must already be one complete JSON value.
std::string rpcResultText(std::string_view jsonText) {
  // "data" sorts before "ok"; the text is a JSON value already.
  std::string out = "{\"data\":";
  out += jsonText;
  out += ",\"ok\":true}";
  return out;
}

// Picks the success or failure envelope according to the Result.
std::string rpcResult(const Result<json>& result) {
  return result ? rpcResult(*result) : rpcResult(result.error());
}

// ---------------------------------------------------------------- reading a call

namespace {

// null becomes an empty string. Any other non-string value throws json's type error, which
// readRpcBody and readRpcArray turn into a failed Result.
std::string textOrEmpty(const json& value) {
  return value.is_null() ? std::string() : value.get<std::string>();
}

// method and args as the page sends them; throws the reader's type errors.
RpcCall callOf(const json& method, const json& args) {
  // args must be an array, or null for none, and each element must be a string or null. So
  // ["c1",5] fails on the 5.
  RpcCall out;
  out.method = textOrEmpty(method);
  if (!args.is_null()) {
    for (const json& arg : args.get<std::vector<json>>()) out.args.push_back(textOrEmpty(arg));
  }
  return out;
}

// A missing member reads as null, which callOf treats as absent.
const json& memberOrNull(const json& object, const char* name) {
  static const json kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

}  // namespace

// A body of JSON null gives an empty call. Any other non-object value, such as an array, is
// refused with its type name, and malformed text fails with the parser's message.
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

// The first element is the method and the second is the args array: ["send",["c1","hi"]] gives
// send with c1 and hi. Missing elements read as null, so [] or null gives an empty call. A scalar,
// or an object with members, makes at() throw, and the call fails.
Result<RpcCall> readRpcArray(std::string_view argsJSON) {
  try {
    const json given = json::parse(argsJSON);
    static const json kNull;
    return callOf(given.size() > 0 ? given.at(0) : kNull, given.size() > 1 ? given.at(1) : kNull);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// ---------------------------------------------------------------- arguments

const std::string& argAt(const std::vector<std::string>& args, std::size_t i) {
  // A missing argument reads as an empty string, so handlers index without checking the count.
  static const std::string kEmpty;
  return i < args.size() ? args[i] : kEmpty;
}

// ---------------------------------------------------------------- the table

namespace {

using Args = std::vector<std::string>;
using Handler = std::string (*)(Bridge&, const Args&);

// When needsConnection is true, dispatch checks the connection before the handler runs.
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

// phoneChatsJSON already returns JSON text, so it is wrapped without being parsed again.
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
  // An empty name falls back to "file.bin" for the dialog.
  return rpcResult(json(saveFileHook(name.empty() ? "file.bin" : name)));
}

// Built once, on first use, and shared by every later call. Each handler returns a finished
// envelope, either its own or the one from the Bridge method it calls.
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
  // The unknown name is echoed back in the error text.
  if (it == table.end()) return rpcResult(Error{"неизвестный метод: " + method});
  // Both the server client and the messenger must exist. Methods marked false, such as login or
  // appInfo, run without either.
  if (it->second.needsConnection && !(bridge.api() && bridge.messenger())) {
    return rpcResult(Error{"нет соединения — войдите в аккаунт заново"});
  }
  return it->second.run(bridge, args);
}

}  // namespace

// Any exception escaping a handler becomes an error envelope with the prefix "внутренняя ошибка:
// ", so the page always gets an answer.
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
  // Falls back to the default path so the files are removed even when no vault was opened in this
  // run.
  if (vault.empty()) vault = defaultStatePath();

  // The connection goes first: an engine left polling would save the vault
  // again right after its file was removed.
  dropConnection(/*clearStore=*/true);

  std::vector<std::string> failed;
  // These are the vault, its key file and its marker, with the same suffixes keyFileOf and
  // markerFileOf add. Every file is tried, even after a failure.
  for (const char* suffix : {"", ".key", ".ver"}) {
    const std::string file = vault + suffix;
    std::error_code ec;
    std::filesystem::remove(file, ec);  // a missing file is no failure
    if (ec) failed.push_back(file);
  }
  if (failed.empty()) return okObject();
  // The paths that could not be removed are joined with ", " into one error, such as "не удалось
  // удалить: a.key, a.ver".
  std::string list;
  for (const auto& file : failed) list += (list.empty() ? "" : ", ") + file;
  return rpcResult(Error{"не удалось удалить: " + list});
}

}  // namespace zivra
