// The page's calls, as both roads deliver them: the body of browser mode's
// "/rpc" (readRpcBody) and the embedded window's argument array
// (readRpcArray); a call that reads is then run by Bridge::call on a Bridge
// signed in over Bob's vault, so the method table, the argument readers and
// the operations' own checks see the input too.
//
// Input: the first byte picks the road (even: body, odd: array), the rest is
// the text. Nothing reaches the network or a file the input names: every
// server address becomes one that refuses at once, and file paths point into
// the scratch folder.
#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "fuzz_target.h"
#include "input_reader.h"
#include "bridge/rpc.h"
#include "scratch_dir.h"
#include "session_pair.h"

namespace zivra::fuzz {
namespace {

void setArg(RpcCall& call, std::size_t i, std::string value) {
  if (call.args.size() > i) call.args[i] = std::move(value);
}

void keepHome(RpcCall& call) {
  const std::string& m = call.method;
  if (m == "login" || m == "register") setArg(call, 0, kRefusingServer);
  if (m == "createVault") setArg(call, 1, kRefusingServer);
  if (m == "quickLogin" && call.args.size() > 3 && call.args[3] != "register") {
    call.args[3] = std::string("server=") + kRefusingServer;
  }
  if (m == "sendFile") setArg(call, 1, scratchDir() + "/attachment.bin");
  if (m == "saveAttachment") setArg(call, 2, scratchDir() + "/saved.bin");
}

void run(RpcCall call) {
  static const bool attachment = [] {
    std::ofstream(scratchDir() + "/attachment.bin", std::ios::binary) << "вложение";
    return true;
  }();
  (void)attachment;
  const SessionPair& pair = sessionPair();
  pair.reset();
  keepHome(call);
  Bridge bridge(pair.store->path(), kRefusingServer);
  bridge.setStore(pair.store);
  // A connection of its own: signing out cancels the client for good.
  auto api = std::make_shared<API>(kRefusingServer);
  api->setToken("token-bob");
  bridge.setConnection(api, std::make_shared<Messenger>(api, pair.store));
  const std::string answer = bridge.call(call.method, call.args);
  // Whatever happened, the page gets one well-formed result envelope.
  if (!nlohmann::json::accept(answer)) __builtin_trap();
}

}  // namespace
}  // namespace zivra::fuzz

ZIVRA_FUZZ_TARGET(rpc) {
  using namespace zivra::fuzz;
  InputReader in(data, size);
  const bool array = in.byte() & 1;
  const std::string text = in.restText();
  auto call = array ? zivra::readRpcArray(text) : zivra::readRpcBody(text);
  if (call) run(std::move(*call));
  return 0;
}
