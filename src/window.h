// The embedded window as the window host drives it: a WebView (the Bridge's
// side) that can also bind routines into its page, load an address and run
// its message loop. One implementation per platform, chosen at build time:
// webview_gtk.cpp (WebKitGTK 4.1) on Linux; where the program is built
// without one, newWebView finds no window and the host uses browser mode.
//
// Threads: create, use and destroy the window on one thread, the one that
// runs its loop (Run); only Dispatch and Emit may be called from others.
// Bound routines run on threads of the window's own, one per call, and their
// results reach the page through Dispatch; Destroy waits for running calls.
// Ownership: the window lives until Destroy or until its last owner lets go;
// routines queued with Dispatch after Destroy are dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "result.h"
#include "webview.h"

namespace zivra {

class wvWindow : public WebView {
 public:
  // A routine bound into the page: it gets the call's arguments as a JSON
  // array and gives back the text that the page's promise resolves to; a
  // thrown exception rejects the promise with its text.
  using Bound = std::function<std::string(const std::string& argsJSON)>;

  // Makes the global function `name` in every page loaded afterwards.
  virtual Status Bind(const std::string& name, Bound routine) = 0;
  // Closes the window and releases it; later calls do nothing.
  virtual void Destroy() = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Runs the window's message loop until the window is closed.
  virtual void Run() = 0;
};

// The embedded window (430 by 900, centred, titled "Zivra", without developer
// tools or the default context menu), or null when it cannot be created: a
// build without an embedded web view, or no display.
std::shared_ptr<wvWindow> newWebView();

}  // namespace zivra
