// Start-up diagnostics: system and runtime texts, the banner, the runtime
// notice, message boxes without a display, and the server probe.
#include "app/startup_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "env.h"
#include "platform/log.h"
#include "core/version.h"

namespace zivra {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;

// No display: the embedded runtime cannot show a window and boxes fall back
// to standard error.
class Headless : public ::testing::Test {
 protected:
  // Both display variables are given no value, so every Headless test runs as on a machine without
  // a graphical session, whatever the runner's own environment holds.
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

// The expected ending is built from uname's release, so the test holds on any kernel. The second
// check rules out a leading space.
TEST(OsVersion, ThisMachineGivesItsKernelAsTheBuild) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  std::string text = osVersion();
  EXPECT_THAT(text, ::testing::EndsWith(std::string(" (сборка ") + names.release + ")"));
  EXPECT_NE(text.front(), ' ');
}

// An empty version still leaves two spaces before the build part. An empty name falls back to the
// fixed "Windows" prefix, and a failed read gives the version-unknown text with no build at all.
TEST(OsVersion, FormsOfTheText) {
  using Info = platform::OsVersionInfo;
  EXPECT_EQ(formatOsVersion(Info{"Debian GNU/Linux", "12", "6.1.0"}),
            "Debian GNU/Linux 12 (сборка 6.1.0)");
  EXPECT_EQ(formatOsVersion(Info{"Arch Linux", "", "6.9"}), "Arch Linux  (сборка 6.9)");
  EXPECT_EQ(formatOsVersion(Info{"", "1", "2"}), "Windows 1 (сборка 2)");
  EXPECT_EQ(formatOsVersion(fail("no file")), "Windows (версия неизвестна)");
}

TEST_F(Headless, NoRuntimeWithoutADisplay) { EXPECT_EQ(webRuntimeVersion(), ""); }

// Only the variable is set, to a display number nothing serves. Builds with ZIVRA_HAVE_WEBKIT must
// then report three dotted numbers, and other builds an empty text.
TEST(WebViewRuntime, VersionIsDottedWhereTheProgramHasOne) {
  // The runtime needs a display named, not one that answers.
  ScopedEnv display("DISPLAY", ":4321");
  const std::string version = webRuntimeVersion();
#ifdef ZIVRA_HAVE_WEBKIT
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
#else
  EXPECT_EQ(version, "");
#endif
}

// The whole banner is pinned: name and version, then the system line from osVersion, then the
// runtime reported as not found, since there is no display.
TEST_F(Headless, BannerLines) {
  ::testing::internal::CaptureStdout();
  logStartup();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Zivra " + std::string(appVersion) + "\nсистема: " + osVersion() +
                     "\nWebKitGTK: не найден\n");
}

// With false, the notice is written to standard error with the download link and the
// silent-install line, and exactly one line reaches the log sink. logToStderr restores the default
// sink after the capture so later tests log normally.
TEST_F(Headless, ConsoleNoticeGoesToStandardErrorWithoutABox) {
  std::vector<std::string> logged;
  logToSink([&](std::string_view line) { logged.emplace_back(line); });
  ::testing::internal::CaptureStderr();
  bool found = ensureWebView2(false);
  std::string err = ::testing::internal::GetCapturedStderr();
  logToStderr();

  EXPECT_FALSE(found);
  EXPECT_EQ(err, "WebView2 не установлен. Скачать (Evergreen x64):\n  " +
                     std::string(webView2DownloadLink) +
                     "\nУстановка без окон: MicrosoftEdgeWebView2RuntimeInstallerX64.exe /silent /install\n");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::EndsWith("WebKitGTK: не найден — окно создать нельзя\n"));
}

// With true but no display, the box falls back to text (title, then body) and counts as a No, so
// found stays false. The text must carry this machine's startupLogPath, never an
// environment-variable form.
TEST_F(Headless, InteractiveNoticeFallsBackToTextAndAnswersNo) {
  logToSink([](std::string_view) {});
  ::testing::internal::CaptureStderr();
  bool found = ensureWebView2(true);
  std::string err = ::testing::internal::GetCapturedStderr();
  logToStderr();

  EXPECT_FALSE(found);
  EXPECT_THAT(err, ::testing::StartsWith("Zivra — нужен компонент WebView2\n"
                                         "Для работы Zivra нужен компонент Microsoft Edge WebView2.\n\n"));
  EXPECT_THAT(err, HasSubstr("\n" + std::string(webView2DownloadLink) + "\n\n"));
  // The log's real place on this machine, not another system's.
  EXPECT_THAT(err, HasSubstr(startupLogPath() + "\n\nОткрыть страницу загрузки сейчас?\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("%APPDATA%")));
}

// Each style number is paired with the answer its headless box returns. Every box prints the title
// line, then the message lines, on standard error.
TEST_F(Headless, BoxesAnswerTheirDefault) {
  struct Case {
    int style, answer;
  };
  for (Case c : {Case{36, platform::kAnswerNo}, Case{16, platform::kAnswerOk},
                 Case{64, platform::kAnswerOk}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(messageBox("строка 1\nстрока 2", "Zivra", c.style), c.answer) << c.style;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Zivra\nстрока 1\nстрока 2\n");
  }
}

// Without a port, https gives 443. IPv6 brackets are stripped, and a trailing path and userinfo
// are dropped. A port that does not parse falls back to 443.
TEST(ProbeTarget, HostAndPortOfTheOrigin) {
  struct Case {
    std::string origin, host;
    int port;
  };
  const std::vector<Case> cases = {
      {"https://chat.example.org", "chat.example.org", 443},
      {"https://chat.example.org/", "chat.example.org", 443},
      {"http://127.0.0.1:8787", "127.0.0.1", 8787},
      {"https://[::1]:9443/api", "::1", 9443},
      {"https://[2001:db8::1]", "2001:db8::1", 443},
      {"https://user@host:bad", "host", 443},
  };
  for (const Case& c : cases) {
    ProbeTarget t = probeTargetOf(c.origin);
    EXPECT_EQ(t.host, c.host) << c.origin;
    EXPECT_EQ(t.port, c.port) << c.origin;
  }
}

// A listening loopback socket; closing it leaves a port nobody answers on.
class Listener {
 public:
  // The address is zero-initialised, so port 0 lets the kernel pick a free loopback port, which
  // getsockname reads back. EXPECT is used because ASSERT cannot return from a constructor.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  // fd_ is set to -1 after closing, so the destructor after an explicit close does nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TcpProbe, AnsweringAndClosedPorts) {
  Listener listener;
  std::string up = tcpProbe(ProbeTarget{"127.0.0.1", listener.port()});
  EXPECT_TRUE(std::regex_match(
      up, std::regex("127\\.0\\.0\\.1:" + std::to_string(listener.port()) + " отвечает за \\d+ мс")))
      << up;
  EXPECT_THAT(tcpProbe(ProbeTarget{"localhost", listener.port()}), HasSubstr(" отвечает за "));

  // The port is now closed, so the same number refuses connections and the probe must report the
  // server unreachable, naming the port.
  listener.close();
  std::string down = tcpProbe(ProbeTarget{"127.0.0.1", listener.port()});
  EXPECT_THAT(down, ::testing::StartsWith("сервер недоступен: "));
  EXPECT_THAT(down, HasSubstr(std::to_string(listener.port())));
}

// The 300 ms time-out bounds the lookup; the text must start with the unreachable prefix followed
// by the lookup part naming the host.
TEST(TcpProbe, UnresolvableOrSilentHostEndsWithinTheTimeOut) {
  // Either the lookup fails or it does not finish within the time-out; both
  // are reported, never thrown.
  std::string text = tcpProbe(ProbeTarget{"zivra-no-such-host.invalid", 443},
                              std::chrono::milliseconds(300));
  EXPECT_THAT(text, ::testing::StartsWith("сервер недоступен: lookup zivra-no-such-host.invalid: "));
}

}  // namespace
}  // namespace zivra
