// The window as the Bridge sees it. Two kinds exist: the browser-mode window
// (ui/browser_window.h), whose page collects events by long polling its own server,
// and the embedded window (window.h), whose page has them run as script.
//
// Threads: Dispatch and Emit may be called from any thread, in both kinds.
// Eval belongs to the window's thread: call it from a routine given to
// Dispatch. Implementations are shared between the Bridge and the window host.
#pragma once

#include <functional>
#include <string>

namespace zivra {

class WebView {
 public:
  virtual ~WebView() = default;
  // Runs f on the window's thread; may return before f has run.
  virtual void Dispatch(std::function<void()> f) = 0;
  // Runs script in the page. The browser-mode window has no way to run
  // script in its page and does nothing.
  virtual void Eval(const std::string& script) = 0;
  // Brings the window in front of the user's other windows, where the
  // desktop lets a program do that. The browser-mode window belongs to the
  // browser and is left as it is. Belongs to the window's thread, as Eval.
  virtual void Present() {}
  // Delivers the event `name` with one JSON value (as text, passed on
  // unchanged) to the page's window.zivraEvent; may return before the page
  // has it. Events sent while no page listens may be dropped.
  virtual void Emit(const std::string& name, const std::string& payloadJSON) = 0;
};

}  // namespace zivra
