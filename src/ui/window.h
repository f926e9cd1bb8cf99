// The embedded window as the window host drives it: a WebView (the Bridge's
// side) that can also bind routines into its page, load an address and run
// its message loop. One implementation per platform, chosen at build time:
// webview_gtk.cpp (WebKitGTK 4.1) on Linux, built into the window module
// (window_module.h) that window.cpp loads for the first window; where the
// module is missing, newWebView finds no window and the host uses browser mode.
//
// Origin: the window belongs to the scheme, host and port of the address
// given to its first Navigate. It never leaves that origin: navigation of
// any frame elsewhere is refused (redirects within the origin are followed),
// as is every new window; a link to an http(s) address that the user clicks
// opens in the default browser instead. Bound routines exist only in pages
// of the origin and answer only them, and Eval and Emit reach only them.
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

#include "core/result.h"
#include "bridge/webview.h"

namespace zivra {

class wvWindow : public WebView {
 public:
  // A routine bound into the page: it gets the call's arguments as a JSON
  // array and gives back the text that the page's promise resolves to; a
  // thrown exception rejects the promise with its text.
  using Bound = std::function<std::string(const std::string& argsJSON)>;

  // Makes the global function `name` in every page of the window's origin
  // loaded after the first Navigate (a Bind before it waits for it).
  virtual Status Bind(const std::string& name, Bound routine) = 0;
  // Closes the window and releases it; later calls do nothing.
  virtual void Destroy() = 0;
  // Loads the address; the first call also fixes the window's origin.
  virtual void Navigate(const std::string& url) = 0;
  // Runs the window's message loop until the window is closed.
  virtual void Run() = 0;
};

// The embedded window, or null when it cannot be created: no window module
// beside the program (a build without an embedded web view), or no display.
// It carries the page's title ("Zivra" while the page has none), the
// program's icon and window class "zivra"; it has no developer tools, and
// WebKit's context menu only over a field being typed in, for editing.
// Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the page between 50% and 300%; the
// zoom is kept in the small file `dataFolder` + ".zoom" for the next run.
//
// The window keeps its web data (cache, local storage) in `dataFolder`,
// which it makes owner-only and empties first: pictures the page showed and
// whatever it stored never outlive the run, and never leave the folder.
//
// It opens as large and where it was when it last closed, cut to the
// screen, kept in the small file `dataFolder` + ".geometry" beside the
// folder; the first time, 1100 by 760 (less on a smaller screen), centred.
std::shared_ptr<wvWindow> newWebView(const std::string& dataFolder);

}  // namespace zivra
