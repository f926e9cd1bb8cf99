// zivra.com: what a command prompt runs when the user types "zivra".
//
// zivra.exe is a windowed program, and cmd and PowerShell start those
// without waiting for them: "zivra --version" would come back to the prompt
// before the answer, and %errorlevel% / $LASTEXITCODE would not be the
// program's. A prompt looks for .com before .exe, so this small console
// program answers to the name: it starts zivra.exe beside it with the same
// arguments in the same console, waits for it, and ends with its exit code.
// Explorer, the Start menu and the installer keep starting zivra.exe itself.
#include <windows.h>

#include <string>

namespace {

// The command line after the program's own name, as Windows splits it: a
// quoted name runs to the next quote, an unquoted one to the first blank.
const wchar_t* argumentsOf(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  return line;
}

void say(const std::wstring& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (!WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    // Redirected: UTF-8 bytes, as the program itself writes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

}  // namespace

int wmain() {
  std::wstring self(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return 1;
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::wstring program = self.substr(0, self.find_last_of(L"\\/") + 1) + L"zivra.exe";
  std::wstring line = L"\"" + program + L"\"" + argumentsOf(GetCommandLineW());

  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION run{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &run)) {
    say(L"не удалось запустить " + program + L" (ошибка " + std::to_wstring(GetLastError()) + L")\r\n");
    return 1;
  }
  CloseHandle(run.hThread);
  WaitForSingleObject(run.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(run.hProcess, &code);
  CloseHandle(run.hProcess);
  return static_cast<int>(code);
}
