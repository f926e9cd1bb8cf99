// Stands in for Edge or Chrome in the Windows end-to-end test: installed at
// one of the places the program looks for a browser, it writes its process
// id and then its arguments, one a line in UTF-8, to a file beside itself
// (its own path with ".args" added; whole, by a rename, so a reader never
// sees half of it) and stays alive until killed, as a browser window stays
// open until the user closes it.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

bool writeFile(const std::wstring& path, const std::string& content) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size();
  return ::CloseHandle(file) && ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (size == 0 || size == MAX_PATH) return 2;
  const std::wstring record = std::wstring(self, size) + L".args";
  std::string content = std::to_string(::GetCurrentProcessId()) + "\n";
  for (int i = 1; i < argc; ++i) content += utf8(argv[i]) + "\n";
  const std::wstring partial = record + L".tmp";
  if (!writeFile(partial, content) || !::MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return 3;
  }
  ::Sleep(INFINITE);
  return 0;
}
