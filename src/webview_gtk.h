// The embedded window on Linux: a GTK window holding a WebKitGTK 4.1 web view,
// offered to the window host as a wvWindow. Built only when WebKitGTK is
// found (ZIVRA_HAVE_WEBKIT).
//
// Threads: create, use and destroy the window on one thread, the one that
// runs its loop (Run); only Dispatch may be called from others. Routines bound
// with Bind run on worker threads of the window's own, one per call; their
// results reach the page through Dispatch. Destroy waits for running calls.
// Ownership: the window lives until Destroy or until its last owner lets go;
// routines queued with Dispatch after Destroy are dropped.
#pragma once

#include <memory>

#include "uihost.h"

namespace zivra {

// Null when GTK cannot start (no display).
std::shared_ptr<wvWindow> newGtkWebView();

}  // namespace zivra
