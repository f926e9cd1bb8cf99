// The system's file dialogs on Windows: the common item dialogs (COM) for the
// file to send and the place to save one. Each dialog runs on a thread of its
// own, in a single-threaded apartment made there for it, so the caller (a
// worker of the loopback server, which has COM in no particular state) only
// waits for the answer, as it waits for the toolkit's chooser on Linux.
#include "platform/platform.h"

// clang-format off
#include <windows.h>
#include <shobjidl.h>
#include <shlobj.h>
// clang-format on

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace zivra::platform {
namespace {

// The titles a user (and a test driving the dialog) finds the dialogs by,
// the same words as the Linux choosers'.
constexpr const wchar_t* kPickTitle = L"Выберите файл";
constexpr const wchar_t* kSaveTitle = L"Сохранить файл";

struct ComRelease {
  void operator()(IUnknown* p) const {
    if (p) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease>;

// COM on the dialog's thread, from its start to its end.
class Apartment {
 public:
  Apartment() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~Apartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Only the log sees these; the page takes a dialog that failed as cancelled.
std::unexpected<Error> dialogFailed(const char* step, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
  return fail(ErrorKind::Io, std::string("диалог выбора файла: ") + step + " " + code);
}

enum class DialogKind { Open, Save };

// Starts in `folder` when it can be found; a folder that cannot be is left
// to the dialog's own choice rather than failing the dialog.
void startIn(IFileDialog& dialog, const std::string& folder) {
  if (folder.empty()) return;
  IShellItem* raw = nullptr;
  if (FAILED(::SHCreateItemFromParsingName(pathOf(folder).wstring().c_str(), nullptr, IID_IShellItem,
                                           reinterpret_cast<void**>(&raw)))) {
    return;
  }
  ComPtr<IShellItem> item(raw);
  (void)dialog.SetFolder(item.get());
}

Result<std::string> showDialog(DialogKind kind, const std::string& folder, const std::string& suggestedName) {
  Apartment com;
  if (FAILED(com.result())) return dialogFailed("CoInitializeEx", com.result());
  const bool save = kind == DialogKind::Save;
  IFileDialog* raw = nullptr;
  HRESULT hr = ::CoCreateInstance(save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFileDialog, reinterpret_cast<void**>(&raw));
  if (FAILED(hr)) return dialogFailed("CoCreateInstance", hr);
  ComPtr<IFileDialog> dialog(raw);

  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(hr = dialog->GetOptions(&options))) return dialogFailed("GetOptions", hr);
  // Only real files: the program reads and writes them by path.
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  options |= save ? FOS_OVERWRITEPROMPT | FOS_NOREADONLYRETURN : FOS_FILEMUSTEXIST;
  if (FAILED(hr = dialog->SetOptions(options))) return dialogFailed("SetOptions", hr);
  (void)dialog->SetTitle(save ? kSaveTitle : kPickTitle);
  startIn(*dialog, folder);
  if (save && FAILED(hr = dialog->SetFileName(pathOf(suggestedName).wstring().c_str()))) {
    return dialogFailed("SetFileName", hr);
  }

  hr = dialog->Show(nullptr);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return dialogFailed("Show", hr);
  IShellItem* chosenRaw = nullptr;
  if (FAILED(hr = dialog->GetResult(&chosenRaw))) return dialogFailed("GetResult", hr);
  ComPtr<IShellItem> chosen(chosenRaw);
  wchar_t* path = nullptr;
  if (FAILED(hr = chosen->GetDisplayName(SIGDN_FILESYSPATH, &path))) return dialogFailed("GetDisplayName", hr);
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(path, &::CoTaskMemFree);
  return textOfPath(std::filesystem::path(path));
}

// The caller's thread may already have COM in another apartment (or none
// that suits a dialog), so the dialog gets a thread, and an apartment, of
// its own.
Result<std::string> onThreadOfItsOwn(DialogKind kind, const std::string& folder, const std::string& suggestedName) {
  Result<std::string> answer = std::string();
  std::thread([&] { answer = showDialog(kind, folder, suggestedName); }).join();
  return answer;
}

}  // namespace

Result<std::string> chooseFileToOpen(const std::string& folder) {
  return onThreadOfItsOwn(DialogKind::Open, folder, "");
}

Result<std::string> chooseFileToSave(const std::string& folder, const std::string& suggestedName) {
  return onThreadOfItsOwn(DialogKind::Save, folder, suggestedName);
}

}  // namespace zivra::platform
