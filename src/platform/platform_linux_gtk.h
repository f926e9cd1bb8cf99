// The platform layer's GTK parts, inside the window module only: what
// platform_linux_gtk.cpp gives to the module's entry table (window_module.h),
// which webview_gtk.cpp exports. The entry points let no exception out.
// messageBox belongs to the main thread; the file choosers may be asked for
// from any thread but the embedded window's own, and make their GTK calls on
// the thread that runs the toolkit's loop: the embedded window's while its
// loop runs, else a thread of their own (see ZivraWindowModule::pickFile).
#pragma once

#include <gtk/gtk.h>

#include <cstddef>

#include "platform/window_module.h"

namespace zivra::gtk {

// WebKitGTK's version as "major.minor.micro"; see ZivraWindowModule.
std::size_t runtimeVersion(char* out, std::size_t capacity) noexcept;

// A GTK message dialog; -1 when GTK cannot start on this display.
int messageBox(const char* text, const char* caption, int style) noexcept;

// The desktop's file choosers; see ZivraWindowModule::pickFile and saveFile.
int pickFile(ZivraPathFn answer, void* context) noexcept;
int saveFile(const char* folder, const char* name, ZivraPathFn answer, void* context) noexcept;

// What the choosers must know of the embedded windows, told by
// webview_gtk.cpp. While any window is open, choosers belong to a window's
// running loop: none opens elsewhere, so none outlives its window.
class OpenWindow {
 public:
  OpenWindow() noexcept;
  ~OpenWindow();
  OpenWindow(const OpenWindow&) = delete;
  OpenWindow& operator=(const OpenWindow&) = delete;
};

// Made on the window's thread around its loop's run: meanwhile choosers open
// on this thread, modal to `parent` (may be null).
class WindowLoop {
 public:
  explicit WindowLoop(GtkWindow* parent) noexcept;
  ~WindowLoop();
  WindowLoop(const WindowLoop&) = delete;
  WindowLoop& operator=(const WindowLoop&) = delete;
};

// On the window's thread when it closes: the choosers still open or waiting
// to open go, and their callers get an empty path. No chooser opens for a
// window after this; a loop still running ends without them.
void endWindowChoosers() noexcept;

}  // namespace zivra::gtk
