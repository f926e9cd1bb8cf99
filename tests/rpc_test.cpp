// The dispatcher without a server: the result envelope, argument reading, the method table's gate and unknown names, the inline methods,
// forgetLogin, and the guard against failures thrown by an operation.
#include "bridge/rpc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/views.h"
#include "app/startup_files.h"
#include "platform/platform_common.h"
#include "core/result.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testing::TempDir;

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(RpcEnvelope, MembersInByteOrderAndTextEmbeddedAsValue) {
  EXPECT_EQ(rpcResultText(R"({"seq":7})"), R"({"data":{"seq":7},"ok":true})");
  EXPECT_EQ(rpcResult(Result<std::string>(textView("C:\\путь"))), R"({"data":"C:\\путь","ok":true})");
  EXPECT_EQ(rpcResult(Error{"чат не открыт"}), R"({"error":"чат не открыт","ok":false})");
  EXPECT_EQ(rpcResultText("[]"), R"({"data":[],"ok":true})");
  EXPECT_EQ(rpcResultText(R"([{"conv":"c"}])"), R"({"data":[{"conv":"c"}],"ok":true})");
  EXPECT_EQ(rpcResult(Status{}), R"({"data":{"ok":true},"ok":true})");
  // A failure carries no data even when built from a failed result.
  EXPECT_EQ(rpcResult(Result<std::string>(fail("x"))), R"({"error":"x","ok":false})");
  EXPECT_EQ(rpcResult(Status(fail("y"))), R"({"error":"y","ok":false})");
  // Invalid UTF-8 in an error text never throws.
  EXPECT_NO_THROW(rpcResult(Error{std::string("bad \xff byte")}));
}

TEST(RpcArguments, MissingArgumentsReadAsEmptyText) {
  const std::vector<std::string> args{"a"};
  EXPECT_EQ(argAt(args, 0), "a");
  EXPECT_EQ(argAt(args, 1), "");
  EXPECT_EQ(argAt({}, 5), "");
}

TEST(RpcDispatch, UnknownNamesAreMatchedExactly) {
  Bridge bridge("");
  for (const std::string name : {"", "Send", "appinfo", "send "}) {
    EXPECT_EQ(bridge.call(name, {}),
              json({{"error", "неизвестный метод: " + name}, {"ok", false}}).dump())
        << name;
  }
}

TEST(RpcDispatch, ConnectionGateComesFirst) {
  TempDir dir;
  Bridge bridge(dir.file("state.bin"));
  const std::string gated =
      R"({"error":"нет соединения — войдите в аккаунт заново","ok":false})";
  for (const char* method :
       {"me", "chats", "startChat", "history", "send", "sendFile", "saveAttachment",
        "deleteMessage", "clearChat", "setTTL", "phoneChats", "phoneHistory", "phoneStartChat",
        "phoneSetTTL", "phoneTTL", "resend", "safetyNumber", "setVerified"}) {
    EXPECT_EQ(bridge.call(method, {}), gated) << method;
  }
  // Not "пустое сообщение": the gate answers before the arguments are read.
  EXPECT_EQ(bridge.call("send", {"", "   "}), gated);
}

TEST(RpcDispatch, InlineMethodsWorkWithoutVault) {
  TempDir dir;
  const std::string vault = dir.file("state.bin");
  Bridge bridge(vault);
  // The start screen reads whether a vault is there, not merely its path,
  // and the sign-in page shows the server a sign-in goes to unless told.
  EXPECT_EQ(bridge.call("appInfo", {}),
            json({{"data", {{"server", ZIVRA_DEFAULT_SERVER}, {"state", vault}, {"vault", false}, {"version", "0.2.6"}}},
                  {"ok", true}}).dump());
  EXPECT_EQ(bridge.call("hasVault", {}), R"({"data":{"exists":false},"ok":true})");
  touch(vault);
  EXPECT_EQ(bridge.call("hasVault", {}), R"({"data":{"exists":true},"ok":true})");
  EXPECT_EQ(bridge.call("appInfo", {}),
            json({{"data", {{"server", ZIVRA_DEFAULT_SERVER}, {"state", vault}, {"vault", true}, {"version", "0.2.6"}}},
                  {"ok", true}}).dump());

  std::vector<std::string> suggested;
  setPickFileHook([] { return std::string("/tmp/a b.png"); });
  setSaveFileHook([&](const std::string& name) {
    suggested.push_back(name);
    return std::string();
  });
  EXPECT_EQ(bridge.call("pickFile", {}), R"({"data":"/tmp/a b.png","ok":true})");
  EXPECT_EQ(bridge.call("saveDialog", {}), R"({"data":"","ok":true})");
  EXPECT_EQ(bridge.call("saveDialog", {"отчёт.pdf"}), R"({"data":"","ok":true})");
  EXPECT_EQ(suggested, (std::vector<std::string>{"file.bin", "отчёт.pdf"}));
  setPickFileHook({});
  setSaveFileHook({});

  EXPECT_EQ(bridge.call("defaultDir", {}), rpcResultText(json(docsPath()).dump()));
}

TEST(RpcDispatch, UnexpectedFailuresBecomeInternalErrors) {
  Bridge bridge("");
  setPickFileHook([]() -> std::string { throw Failure("источник случайных чисел недоступен"); });
  EXPECT_EQ(bridge.call("pickFile", {}),
            R"({"error":"внутренняя ошибка: источник случайных чисел недоступен","ok":false})");
  setPickFileHook([]() -> std::string { throw 42; });
  EXPECT_EQ(json::parse(bridge.call("pickFile", {}))["ok"], false);
  setPickFileHook({});
  // The program still answers afterwards.
  EXPECT_EQ(bridge.call("pickFile", {}), R"({"data":"","ok":true})");
}

TEST(RpcForgetLogin, RemovesTheVaultAndItsSideFiles) {
  TempDir dir;
  const std::string vault = dir.file("state.bin");
  Bridge bridge(vault);
  // Nothing there yet: still a success.
  EXPECT_EQ(bridge.call("forgetLogin", {}), R"({"data":{"ok":true},"ok":true})");

  // The outbox's sealed files go too; another vault's stay.
  const auto sideFiles = {"", ".journal", ".key", ".ver", ".outbox-0a1b", ".outbox-ffee"};
  for (const char* suffix : sideFiles) touch(vault + suffix);
  touch(dir.file("other"));
  touch(dir.file("other.bin.outbox-0a1b"));
  EXPECT_EQ(bridge.call("forgetLogin", {}), R"({"data":{"ok":true},"ok":true})");
  for (const char* suffix : sideFiles) EXPECT_FALSE(fs::exists(vault + suffix)) << suffix;
  EXPECT_TRUE(fs::exists(dir.file("other")));
  EXPECT_TRUE(fs::exists(dir.file("other.bin.outbox-0a1b")));
}

TEST(RpcForgetLogin, ReportsEveryFileItCouldNotRemove) {
  TempDir dir;
  const std::string vault = dir.file("state.bin");
  // A non-empty folder cannot be removed as a file.
  for (const char* suffix : {"", ".ver"}) {
    fs::create_directory(vault + suffix);
    touch(vault + suffix + "/inside");
  }
  touch(vault + ".key");
  Bridge bridge(vault);
  EXPECT_EQ(bridge.call("forgetLogin", {}),
            json({{"error", "не удалось удалить: " + vault + ", " + vault + ".ver"}, {"ok", false}})
                .dump());
  EXPECT_FALSE(fs::exists(vault + ".key"));  // removal went on past the failure
}

}  // namespace
}  // namespace zivra
