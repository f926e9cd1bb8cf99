// The platform layer's GTK parts, inside the window module only: what
// platform_linux_gtk.cpp gives to the module's entry table (window_module.h),
// which webview_gtk.cpp exports. Every function here is a C entry point and
// lets no exception out. messageBox belongs to the main thread.
#pragma once

#include <cstddef>

namespace zivra::gtk {

// WebKitGTK's version as "major.minor.micro"; see ZivraWindowModule.
std::size_t runtimeVersion(char* out, std::size_t capacity) noexcept;

// A GTK message dialog; -1 when GTK cannot start on this display.
int messageBox(const char* text, const char* caption, int style) noexcept;

}  // namespace zivra::gtk
