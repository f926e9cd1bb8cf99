// The dispatcher: the page's one remote-procedure call. It reads a call and
// runs the row of its method: each row reads its arguments, runs one
// operation (those behind the connection gate get the Connection it checked),
// has views write the value as JSON and alone turns the result into the
// answer the page gets, the result envelope. Its entry is Bridge::call
// (declared with the Bridge, defined here).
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

#include "bridge/bridge.h"
#include "core/result.h"

namespace zivra {

// The success envelope around a value given as JSON text, embedded as is.
std::string rpcResultText(std::string_view jsonText);
// The failure envelope with the error's text.
std::string rpcResult(const Error& error);
// A value given as JSON text, or the error.
std::string rpcResult(const Result<std::string>& jsonText);
// {"ok":true} on success, or the error.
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
