// The embedded window as the program holds it: a wvWindow over the window
// module's C entry points (window_module.h). The module is loaded here, on
// the first window asked for; a program that never opens one never maps the
// toolkit.
#include "ui/window.h"

#include <exception>
#include <list>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/window_module.h"

namespace zivra {

namespace {

void openURL(const char* address) { platform::openURL(address); }

// Hands a bound routine's answer, or what it threw, back through the seam.
void callBound(void* context, const char* args, std::size_t size, ZivraReplyFn reply,
               void* replyContext) {
  try {
    const std::string answer = (*static_cast<wvWindow::Bound*>(context))(std::string(args, size));
    reply(replyContext, 1, answer.data(), answer.size());
  } catch (const std::exception& e) {
    const std::string text = e.what();
    reply(replyContext, 0, text.data(), text.size());
  } catch (...) {
    reply(replyContext, 0, "", 0);
  }
}

void runTask(void* context) {
  try {
    (*static_cast<std::function<void()>*>(context))();
  } catch (...) {
    // Nothing may be thrown into the toolkit's loop; a routine given to
    // Dispatch has nobody to report to.
  }
}

void dropTask(void* context) { delete static_cast<std::function<void()>*>(context); }

// What the module borrows for one window, kept as long as the window.
struct WindowHost {
  explicit WindowHost(std::string folder) : dataFolder(std::move(folder)), table{openURL, dataFolder.c_str()} {}
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;
  const std::string dataFolder;
  const ZivraWindowHost table;
};

class ModuleWindow final : public wvWindow {
 public:
  ModuleWindow(const ZivraWindowModule& module, ZivraWindow* window, std::unique_ptr<WindowHost> host)
      : module_(module), host_(std::move(host)), window_(window) {}
  // The module's window goes first: once it is released no routine runs, so
  // the routines' contexts can go.
  ~ModuleWindow() override { module_.windowRelease(window_); }
  ModuleWindow(const ModuleWindow&) = delete;
  ModuleWindow& operator=(const ModuleWindow&) = delete;

  Status Bind(const std::string& name, Bound routine) override {
    Bound& kept = bound_.emplace_back(std::move(routine));
    if (!module_.windowBind(window_, name.c_str(), callBound, &kept)) return fail("окно уже закрыто");
    return {};
  }

  void Destroy() override { module_.windowDestroy(window_); }

  void Dispatch(std::function<void()> f) override {
    if (!f) return;
    auto* task = new std::function<void()>(std::move(f));
    module_.windowDispatch(window_, runTask, dropTask, task);
  }

  void Emit(const std::string& name, const std::string& payloadJSON) override {
    std::string script = "window.zivraEvent && window.zivraEvent(" +
                         dumpJSON(nlohmann::json(name)) + ", " + payloadJSON + ")";
    Dispatch([this, script = std::move(script)] { Eval(script); });
  }

  void Eval(const std::string& script) override { module_.windowEval(window_, script.c_str()); }

  void Present() override { module_.windowPresent(window_); }

  void Navigate(const std::string& url) override { module_.windowNavigate(window_, url.c_str()); }

  void Run() override { module_.windowRun(window_); }

 private:
  const ZivraWindowModule& module_;
  const std::unique_ptr<WindowHost> host_;  // released after the window
  ZivraWindow* const window_;
  std::list<Bound> bound_;  // a list: the module holds their addresses
};

}  // namespace

std::shared_ptr<wvWindow> newWebView(const std::string& dataFolder) {
  // No display, no window: the toolkit need not even be loaded to know it.
  if (!platform::displayAvailable()) return nullptr;
  const ZivraWindowModule* module = windowModule();
  if (!module) return nullptr;
  // What an earlier run left (a crash, a kill) goes now: a picture in the
  // cache would outlive the message it came with.
  if (auto made = platform::makeOwnerOnlyDir(dataFolder); !made) {
    logLine("папка данных окна: ", made.error().text);
    return nullptr;
  }
  if (auto emptied = platform::emptyDir(dataFolder); !emptied) logLine("папка данных окна: ", emptied.error().text);
  auto host = std::make_unique<WindowHost>(dataFolder);
  ZivraWindow* window = module->windowNew(&host->table);
  if (!window) return nullptr;
  return std::make_shared<ModuleWindow>(*module, window, std::move(host));
}

}  // namespace zivra
