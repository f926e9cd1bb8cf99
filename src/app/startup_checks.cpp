/*
 * Produces the start-up diagnostics and the user-facing help around the web-view window.
 * logStartup prints a three-line banner, and ensureWebView2 checks for the runtime; when it is
 * missing, it either writes install hints to standard error or shows a Yes/No box that can open
 * the download page. installFileDialogs points the page's file hooks at choosers that try the
 * platform's own dialog first, fall back to the window module only when the platform has none, and
 * turn any failure into an empty answer. probeTargetOf reduces a server origin to a host and port,
 * and tcpProbe times one connection to it.
 */
#include "app/startup_checks.h"

#include <charconv>
#include <cstdio>
#include <thread>

#include "platform/data_folder.h"
#include "platform/log.h"
#include "platform/platform_common.h"
#include "core/version.h"
#include "platform/window_module.h"

namespace zivra {
namespace {

// The silent-install command, given in both the message box and the standard-error hints.
constexpr std::string_view kSilentInstall =
    "MicrosoftEdgeWebView2RuntimeInstallerX64.exe /silent /install";

// Flushed at once, so the banner line reaches the console before start-up goes on.
void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// An empty version means no runtime was found, and the line says so.
std::string runtimeLine(const std::string& version) {
  std::string name(platform::webViewRuntimeName());
  return name + ": " + (version.empty() ? std::string("не найден") : version);
}

// The message box text ends with a question; ensureWebView2 opens the download link only on a Yes.
std::string webView2Notice() {
  std::string link(webView2DownloadLink);
  return "Для работы Zivra нужен компонент Microsoft Edge WebView2.\n"
         "\n"
         "На Windows 10 и 11 он обычно уже установлен, а на Windows Server — нет.\n"
         "\n"
         "Скачать Evergreen Runtime (x64) и установить:\n" +
         link +
         "\n"
         "\n"
         "Тихая установка из командной строки администратора:\n"
         "  " +
         std::string(kSilentInstall) +
         "\n"
         "\n"
         "Подробности запуска записаны в файл:\n" +
         startupLogPath() +
         "\n"
         "\n"
         "Открыть страницу загрузки сейчас?";
}

// A chooser that could not open is the same to the page as one cancelled;
// only the log hears why.
std::string chosenOrNothing(const Result<std::string>& chosen) {
  if (chosen) return *chosen;
  logLine("диалог выбора файла: ", chosen.error().text);
  return "";
}

// Literal IPv6 addresses get brackets so the port stays readable.
std::string hostPort(const std::string& host, int port) {
  // For example, host "::1" with port 8443 gives "[::1]:8443", and host "srv" with port 443 gives
  // "srv:443".
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

}  // namespace

void attachParentConsole() {
  platform::attachConsole();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  setLogPrefix(LogPrefix::TimeOnly);
  logToStderr();
}

std::string formatOsVersion(const Result<platform::OsVersionInfo>& info) {
  // An empty product name falls back to "Windows"; the display version and build number are
  // inserted as given, even when empty.
  if (!info) return "Windows (версия неизвестна)";
  std::string product = info->productName.empty() ? "Windows" : info->productName;
  return product + " " + info->displayVersion + " (сборка " + info->buildNumber + ")";
}

std::string osVersion() { return formatOsVersion(platform::osVersionInfo()); }

std::string startupLogPath() { return platform::textOfPath(platform::pathOf(appDataDir()) / "startup.log"); }

std::string webRuntimeVersion() { return platform::webViewRuntimeVersion(); }

void logStartup() {
  writeStdout("Zivra " + std::string(appVersion) + "\n");
  writeStdout("система: " + osVersion() + "\n");
  writeStdout(runtimeLine(webRuntimeVersion()) + "\n");
}

int messageBox(const std::string& text, const std::string& caption, int style) {
  return platform::messageBox(text, caption, style);
}

void openURL(const std::string& address) { platform::openURL(address); }

namespace {

// The system's own dialog where it has one (Windows), else the window
// module's chooser.
Result<std::string> pickWithDialog() {
  auto own = platform::chooseFileToOpen(docsPath());
  // Falls back only when the platform reports NotFound, meaning it has no dialog of its own; any
  // other failure is returned as is.
  if (own || own.error().kind != ErrorKind::NotFound) return own;
  return pickFileDialog();
}

Result<std::string> saveWithDialog(const std::string& suggestedName) {
  auto own = platform::chooseFileToSave(docsPath(), suggestedName);
  if (own || own.error().kind != ErrorKind::NotFound) return own;
  // The module's chooser gets the same starting folder and suggested name.
  return saveFileDialog(docsPath(), suggestedName);
}

}  // namespace

void installFileDialogs() {
  // Without a display, the hooks keep their empty answers.
  if (!platform::displayAvailable()) return;
  setPickFileHook([] { return chosenOrNothing(pickWithDialog()); });
  setSaveFileHook([](const std::string& suggestedName) { return chosenOrNothing(saveWithDialog(suggestedName)); });
}

bool ensureWebView2(bool interactive) {
  std::string version = webRuntimeVersion();
  if (!version.empty()) {
    logLine(platform::webViewRuntimeName(), ": ", version);
    return true;
  }
  logLine(platform::webViewRuntimeName(), ": не найден — окно создать нельзя");
  // With no one to answer a box, the hints go to standard error.
  if (!interactive) {
    writeStderr("WebView2 не установлен. Скачать (Evergreen x64):\n  " +
                std::string(webView2DownloadLink) + "\nУстановка без окон: " +
                std::string(kSilentInstall) + "\n");
    return false;
  }
  int answer = messageBox(webView2Notice(), "Zivra — нужен компонент WebView2",
                          platform::kBoxYesNo | platform::kBoxQuestion);
  // Returns false whatever the answer, because opening the page installs nothing by itself.
  if (answer == platform::kAnswerYes) openURL(std::string(webView2DownloadLink));
  return false;
}

ProbeTarget probeTargetOf(std::string_view origin) {
  ProbeTarget target;
  if (std::size_t scheme = origin.find("://"); scheme != std::string_view::npos)
    origin.remove_prefix(scheme + 3);
  // Cuts off the path, query and fragment, whichever comes first.
  origin = origin.substr(0, origin.find_first_of("/?#"));
  if (std::size_t at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
  std::string_view portText;
  if (origin.starts_with('[')) {
    std::size_t close = origin.find(']');
    target.host = std::string(origin.substr(1, close == std::string_view::npos ? close : close - 1));
    if (close != std::string_view::npos && origin.substr(close + 1).starts_with(':'))
      portText = origin.substr(close + 2);
  } else {
    // The last colon separates the port; with no colon the whole text is the host and the port
    // text stays empty.
    std::size_t colon = origin.rfind(':');
    target.host = std::string(origin.substr(0, colon));
    if (colon != std::string_view::npos) portText = origin.substr(colon + 1);
  }
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port text must be all digits and within 1–65535; an empty text, "0", "70000" or "8443x"
  // all leave the default 443.
  if (ec == std::errc() && end == portText.data() + portText.size() && port > 0 && port < 65536)
    target.port = port;
  return target;
}

std::string tcpProbe() { return tcpProbe(probeTargetOf(ZIVRA_DEFAULT_SERVER)); }

std::string tcpProbe(const ProbeTarget& target, std::chrono::milliseconds timeout) {
  // Only the connect call is timed, and the result is reported in whole milliseconds.
  auto start = std::chrono::steady_clock::now();
  auto connected = platform::tcpConnect(target.host, target.port, timeout);
  if (!connected) return "сервер недоступен: " + connected.error().text;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return hostPort(target.host, target.port) + " отвечает за " + std::to_string(elapsed.count()) +
         " мс";
}

}  // namespace zivra
