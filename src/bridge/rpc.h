// The dispatcher: the page's one remote-procedure call. It reads a call, runs
// the operation the method names behind the connection gate, and alone turns
// the operation's result into the answer the page gets, the result envelope.
// Its entry is Bridge::call (declared with the Bridge, defined here).
//
// An envelope is {"data":...,"ok":true} or {"error":"...","ok":false}: the
// members in byte order of their names, and a failure never carries data.
// JSON text produced elsewhere goes into "data" as the value itself, never
// as a quoted string.
//
// The functions here are pure and safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "core/result.h"

namespace zivra {

// The success envelope around a value.
std::string rpcResult(const nlohmann::json& data);
std::string rpcResult(const Answer& data);
// The failure envelope with the error's text.
std::string rpcResult(const Error& error);
// The success envelope around JSON text produced elsewhere, embedded as is.
std::string rpcResultText(std::string_view jsonText);
// A value answer or the error; a Status answers {"ok":true} on success.
std::string rpcResult(const Result<nlohmann::json>& result);
std::string rpcResult(const Result<Answer>& result);
std::string rpcResult(const Status& result);

// One page call: the method and its text arguments.
struct RpcCall {
  std::string method;
  std::vector<std::string> args;
};

// A call as browser mode's "/rpc" body carries it: the first JSON value of
// the text, an object with "method" (text) and "args" (a list of texts); what
// follows the value is ignored, as are other members. A missing or null
// method, list or argument reads as empty. The error is the JSON reader's.
Result<RpcCall> readRpcBody(std::string_view body);

// A call as the embedded window's zivraRpc passes it: the JSON array
// [method, [args...]], read by the same rules.
Result<RpcCall> readRpcArray(std::string_view argsJSON);

// The positional argument, or empty text when the list is shorter.
const std::string& argAt(const std::vector<std::string>& args, std::size_t i);

}  // namespace zivra
