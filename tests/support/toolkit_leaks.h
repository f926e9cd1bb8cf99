// Sanitizer settings for a test program that runs GTK or WebKitGTK in its
// own process. It defines the hooks the sanitizers look up by name, once per
// program however many of its files include it (inline, and kept though
// nothing here calls them).
#pragma once

// The toolkits' libraries have no frame pointers: without the slow unwinder a
// leak's stack stops at their allocator and no suppression below can match.
extern "C" [[gnu::used]] inline const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// What the toolkits keep for the life of the process is not released at
// exit; only leaks with a frame of ours should fail a test.
extern "C" [[gnu::used]] inline const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libexpat.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
