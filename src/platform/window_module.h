// The window module: everything that needs the graphical toolkit (the
// embedded window, toolkit message boxes, file choosers, the web view
// runtime's version) is built apart as a shared module, so a program that
// shows its page in a browser maps the toolkit only when the user asks for a
// file chooser. The program loads it from its own folder on first need
// (platform::loadProgramModule) and keeps it to the end.
//
// The seam is plain C: the module exports one function, kWindowModuleEntry,
// that gives the table of its entry points for the table version asked, or
// null when it does not have that version. Nothing else crosses: no C++
// types, no exceptions, and memory is freed on the side that allocated it.
//
// Threads: windowModule() may be called from any thread. The table's window
// entries keep the window's rules (window.h): one thread makes, runs and
// destroys a window; windowDispatch may be called from any thread. The file
// dialog entries may be called from any thread but the window's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

extern "C" {

// One embedded window, owned by the module.
struct ZivraWindow;

// A routine with its context. `drop` frees the context and is called once,
// whether or not `run` ran.
typedef void (*ZivraTaskFn)(void* context);

// The answer of a bound routine: ok 1 resolves the page's promise with the
// text, ok 0 rejects it with the text. Called once, before the routine
// returns; the module copies the text.
typedef void (*ZivraReplyFn)(void* replyContext, int ok, const char* text, std::size_t size);

// A routine bound into the page, called on a thread of the window's own with
// the call's arguments as a JSON array.
typedef void (*ZivraBoundFn)(void* context, const char* argsJSON, std::size_t size,
                             ZivraReplyFn reply, void* replyContext);

// Where a file dialog hands back the path the user chose (empty when he
// cancelled). Called once, before the dialog entry returns; the text is the
// module's and lives only for the call.
typedef void (*ZivraPathFn)(void* context, const char* path, std::size_t size);

// What the program lends the module.
struct ZivraWindowHost {
  // Asks the desktop to open a web address the user clicked in the window.
  void (*openURL)(const char* address);
  // Where the window keeps its web data (cache, local storage): a folder the
  // program has made owner-only and emptied for it.
  const char* dataFolder;
};

struct ZivraWindowModule {
  std::uint32_t version;  // the table version the module answered with

  // Writes the runtime's version (no terminating zero) and returns its
  // length; returns 0 when there is none, or more than capacity when it
  // does not fit.
  std::size_t (*runtimeVersion)(char* out, std::size_t capacity);
  // A modal box in the style of platform::messageBox; its answer, or -1
  // when no box could be shown (no display, or the toolkit would not start).
  int (*messageBox)(const char* text, const char* caption, int style);

  // A new visible window, or null when none can be made. `host` must live
  // as long as the window.
  ZivraWindow* (*windowNew)(const ZivraWindowHost* host);
  // 1 when bound, 0 when the window is already closed. The context must
  // live until windowRelease.
  int (*windowBind)(ZivraWindow* window, const char* name, ZivraBoundFn routine, void* context);
  void (*windowDispatch)(ZivraWindow* window, ZivraTaskFn run, ZivraTaskFn drop, void* context);
  void (*windowEval)(ZivraWindow* window, const char* script);
  void (*windowNavigate)(ZivraWindow* window, const char* url);
  void (*windowRun)(ZivraWindow* window);
  // Closes the window and waits for the bound routines still running.
  void (*windowDestroy)(ZivraWindow* window);
  // The program's last use of the window: destroys it if still open and
  // lets go of it. No bound routine runs after this returns.
  void (*windowRelease)(ZivraWindow* window);

  // The desktop's file chooser: modal to the embedded window while its loop
  // runs, otherwise (browser mode) on a thread of the module's own that runs
  // the toolkit for its dialogs. Blocks until the user answers, then calls
  // `answer` once. Returns 1 when a chooser was shown, 0 when none could be
  // (no display, the toolkit would not start, called on the window's own
  // thread, or a window is open whose loop does not run); `answer` then
  // gets an empty path.
  int (*pickFile)(ZivraPathFn answer, void* context);
  // The same for a place to save a file: opens in `folder` with `name`
  // suggested, and asks before it lets the user choose an existing file.
  int (*saveFile)(const char* folder, const char* name, ZivraPathFn answer, void* context);
  // Brings the window in front where the desktop allows; on its thread.
  void (*windowPresent)(ZivraWindow* window);
};

typedef const ZivraWindowModule* (*ZivraWindowModuleEntryFn)(std::uint32_t version);

}  // extern "C"

namespace zivra {

// Raised whenever the table changes in any way; a module of another version
// is refused at load.
inline constexpr std::uint32_t kWindowModuleVersion = 4;
inline constexpr const char* kWindowModuleEntry = "zivra_window_module";
inline constexpr const char* kWindowModuleName = "zivra-window";

// Loads the module (again: a second load is the same module) and checks its
// table version, logging nothing; what windowModule and a forked copy of the
// process that only asks the runtime's version build on. Fails with kind
// NotFound when the module is missing, Damaged when it does not load or is
// of another version.
Result<const ZivraWindowModule*> openWindowModule();

// The loaded module's table, loading it on the first call; null when the
// module is missing, does not load, or is of another version (the reason
// goes to the log once). The answer is kept for the life of the process.
const ZivraWindowModule* windowModule();

// The module's file choosers for the program's file hooks: the path the
// user chose, empty when he cancelled. Loads the module when it is not yet
// loaded. Fails with kind NotFound when the module is missing or will not
// serve, Invalid when it could show no chooser. Any thread but the embedded
// window's own; blocks until the user answers.
Result<std::string> pickFileDialog();
Result<std::string> saveFileDialog(const std::string& folder, const std::string& suggestedName);

// Whether the module file is present beside the program, without loading it.
bool windowModuleInstalled();

// The table if an earlier windowModule() has loaded it; never loads.
const ZivraWindowModule* loadedWindowModule();

}  // namespace zivra
