// Shows one of the program's file dialogs and prints its answer, for
// tests/windows/run_file_dialog_check.sh, which drives the dialog under Wine
// on a virtual display as a user would:
//
//   file_dialog_check open FOLDER
//   file_dialog_check save FOLDER NAME
//
// Prints one line: "chosen " and the path (nothing after it when the user
// cancelled), or "failed " and the reason. Ends with 0, or 2 on a malformed
// command line.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace zivra;
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() < 2 || (args[0] == "save" && args.size() < 3)) return 2;
  const Result<std::string> answer = args[0] == "save" ? platform::chooseFileToSave(args[1], args[2])
                                                       : platform::chooseFileToOpen(args[1]);
  const std::string line = answer ? "chosen " + *answer : "failed " + answer.error().text;
  std::printf("%s\n", line.c_str());
  return 0;
}
