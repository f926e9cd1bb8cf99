// The two file-dialog hooks through which the page asks for a file to send or
// a place to save one, and the folder where the user keeps downloads.
//
// The hooks are program-wide and replaceable; every caller reads the current
// routine at the moment of its call. Their defaults return an empty text
// ("nothing chosen"); with a display the start-up replaces them with the
// desktop's file choosers (installFileDialogs in app/startup_checks.h). All
// routines here are safe to call from any thread; a hook runs on the
// caller's thread, outside any lock of this file.
#pragma once

#include <functional>
#include <string>

namespace zivra {

using PickFileRoutine = std::function<std::string()>;
using SaveFileRoutine = std::function<std::string(const std::string& suggestedName)>;

// The full path of a file the user chose to send, or empty.
std::string pickFileHook();
// The full path where the user wants the file saved, or empty when cancelled.
std::string saveFileHook(const std::string& suggestedName);

// Replace a hook; an empty routine restores the default.
void setPickFileHook(PickFileRoutine routine);
void setSaveFileHook(SaveFileRoutine routine);

// The user's "Downloads" folder when it exists as a folder, else the home
// folder, else ".".
std::string docsPath();

}  // namespace zivra
