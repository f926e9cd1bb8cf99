// Holds a file open the way a virus scanner, a backup or a sync client does:
// for reading, sharing reads and writes but not deletion, so that while it is
// held nobody can rename another file over it.
//
//   hold_file PATH MILLISECONDS [READY]
//
// READY, when given, is created once the file is held, for whoever started
// this to wait on. Ends with 0 after the hold, 1 when PATH cannot be opened,
// 2 on a malformed command line.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  wchar_t* end = nullptr;
  const unsigned long ms = std::wcstoul(argv[2], &end, 10);
  if (end == argv[2] || *end != L'\0') return 2;
  HANDLE held = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  if (argc > 3) {
    HANDLE ready = ::CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready != INVALID_HANDLE_VALUE) ::CloseHandle(ready);
  }
  ::Sleep(ms);
  ::CloseHandle(held);
  return 0;
}
