// The window as the Bridge sees it: a way to run a routine on the window's
// thread and to run script in the page. Two kinds exist: the browser-mode
// window (tvWindow), whose page collects events by long polling, and the
// adapter over the embedded window.
//
// Implementations are shared between the Bridge and the window host; every
// operation may be called from any thread.
#pragma once

#include <functional>
#include <string>

namespace zivra {

class WebView {
 public:
  virtual ~WebView() = default;
  // Runs f on the window's thread; may return before f has run.
  virtual void Dispatch(std::function<void()> f) = 0;
  // Runs script in the page; called only from a routine given to Dispatch.
  virtual void Eval(const std::string& script) = 0;
};

}  // namespace zivra
