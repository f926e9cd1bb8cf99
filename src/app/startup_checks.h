// The start-up diagnostics around the window: console attach, the system and
// web-view runtime versions, the banner on standard output, the reachability
// probe of the default server, the dialogs and the shell open, and the notice
// that tells the user how to get the web-view runtime.
//
// These report and never stop the program; the window host decides. They run
// on the main thread during start-up, except tcpProbe, osVersion and
// webRuntimeVersion, which are safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/platform.h"

// The address of the WebView2 Evergreen runtime's download page (x64). A build
// setting: give -DZIVRA_WEBVIEW2_DOWNLOAD_URL="..." to point elsewhere.
#ifndef ZIVRA_WEBVIEW2_DOWNLOAD_URL
#define ZIVRA_WEBVIEW2_DOWNLOAD_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
#endif

namespace zivra {

inline constexpr std::string_view webView2DownloadLink = ZIVRA_WEBVIEW2_DOWNLOAD_URL;

// Console mode: attach to the parent's console, then log to standard error
// with the time-only prefix.
void attachParentConsole();

// "<product> <display version> (сборка <build>)", or
// "Windows (версия неизвестна)" when the system cannot say.
std::string osVersion();
std::string formatOsVersion(const Result<platform::OsVersionInfo>& info);

// Where the start-up log really is on this machine (the data folder's
// "startup.log"), as the messages that send the user to it name it.
std::string startupLogPath();

// The web-view runtime's version, or empty when none is available. Asks the
// system again at every call.
std::string webRuntimeVersion();

// The three banner lines on standard output: version, system, runtime.
void logStartup();

// Gives the page's file hooks (platform_common.h) the desktop's file
// choosers when a display is available: the system's own dialogs where it
// has them (Windows), else those of the window module; without a display
// the hooks keep their empty answers. The save chooser opens in docsPath(),
// and so does the system's pick dialog.
void installFileDialogs();

// Style values and answers are the platform layer's kBox... and kAnswer....
int messageBox(const std::string& text, const std::string& caption, int style);
void openURL(const std::string& address);

// True when a runtime is installed. Otherwise tells the user how to get one
// (a Yes/No box when interactive, lines on standard error when not) and
// returns false.
bool ensureWebView2(bool interactive);

// The default server's host and port: the host of the default origin
// (ZIVRA_DEFAULT_SERVER) with its explicit port, else 443.
struct ProbeTarget {
  std::string host;
  int port = 443;
};
ProbeTarget probeTargetOf(std::string_view origin);

// One TCP connection attempt to the default server, closed at once:
// "<host>:<port> отвечает за <n> мс" or "сервер недоступен: <why>". Never fails.
std::string tcpProbe();
std::string tcpProbe(const ProbeTarget& target,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace zivra
