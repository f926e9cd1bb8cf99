// The embedded window on a virtual display (Xvfb): the page loads from the
// window's own loopback server, bound calls reach their routines off the
// window's thread, events reach the page, and the built program signs in
// through its page when a user types (a screenshot of it goes to the test's
// working folder), and the window keeps to the origin it was first sent to.
// Skipped where WebKitGTK or Xvfb is missing.
#include <gtest/gtest.h>

#ifdef ZIVRA_HAVE_WEBKIT

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "ui/loopback_server.h"
#include "app/uihost.h"
#include "ui/window.h"
#include "toolkit_leaks.h"
#include "virtual_display.h"

extern char** environ;

namespace zivra {
namespace {

using testing::fileText;
using testing::TempDir;

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How many of the process's children have this name (as the kernel keeps it,
// cut to 15 characters).
int childrenNamed(pid_t parent, const std::string& name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
    std::istringstream children(fileText((task.path() / "children").string()));
    for (pid_t child = 0; children >> child;) {
      std::string comm = fileText("/proc/" + std::to_string(child) + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == name) ++n;
    }
  }
  return n;
}

// Starts the program with the environment; open descriptors are inherited.
pid_t spawn(const std::vector<std::string>& args, char** env, const std::string& output = "/dev/null") {
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

using Xvfb = testing::VirtualDisplay;

#define NEED_DISPLAY()                                             \
  if (!Xvfb::shared()) GTEST_SKIP() << "Xvfb is not available"; \
  static_cast<void>(0)

// The whole virtual screen as a PNG in the working folder, for a person to look at.
void screenshot(const std::string& name) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (!shot) return;
  const std::string path = (fs::current_path() / name).string();
  if (gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) {
    std::printf("screenshot: %s\n", path.c_str());
  }
  g_object_unref(shot);
}

GtkWindow* toplevelTitled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    const char* t = gtk_window_get_title(w);
    if (t && title == t) found = w;
  }
  g_list_free(all);
  return found;
}

const char* kProbePage = R"HTML(<!doctype html><meta charset="utf-8">
<script>
window.__seen = typeof window.zivraRpc;
window.zivraEvent = function (name, payload) {
  window.report(JSON.stringify({ event: name, payload: payload }));
};
window.addEventListener('load', async function () {
  var order = [];
  var slow = window.slow().then(function (t) { order.push(t); });
  var info = await window.zivraRpc('appInfo', []);
  order.push('rpc');
  await slow;
  var failed = '';
  try { await window.failing(); } catch (e) { failed = e.message; }
  window.report(JSON.stringify({ seen: window.__seen, info: JSON.parse(info), order: order,
                                 failed: failed }));
});
</script><p>окно</p>)HTML";

TEST(GtkWebView, PageCallsRunOffTheWindowThreadAndEventsComeBack) {
  NEED_DISPLAY();
  TempDir dir{"zivra-gtk"};
  Bridge bridge(dir.file("state.bin"));
  const std::vector<PageFile> files = {{"index.html", kProbePage}};
  auto server = LoopbackServer::start([&](int) { return uiHandler(bridge, files); });
  ASSERT_TRUE(server);

  std::shared_ptr<wvWindow> win = newWebView(dir.file("window"));
  ASSERT_TRUE(win);
  GtkWindow* top = toplevelTitled("Zivra");
  ASSERT_TRUE(top);
  int width = 0, height = 0;
  gtk_window_get_default_size(top, &width, &height);
  // Room for the list beside a conversation, within the 1280 by 1000 screen.
  EXPECT_EQ(width, 1100);
  EXPECT_EQ(height, 760);

  bridge.setWindow(win);
  std::promise<void> rpcDone;
  std::shared_future<void> rpcDoneSeen = rpcDone.get_future().share();
  std::vector<std::string> reports;
  std::mutex reportsMu;
  const auto mainThread = std::this_thread::get_id();
  std::atomic<bool> ranOnMainThread{false};

  ASSERT_TRUE(win->Bind("zivraRpc", [&](const std::string& args) {
    ranOnMainThread = ranOnMainThread || std::this_thread::get_id() == mainThread;
    std::string answer = callFromPage(bridge, args);
    rpcDone.set_value();
    return answer;
  }));
  // Finishes only after zivraRpc has: one thread for all calls would never get there.
  ASSERT_TRUE(win->Bind("slow", [&](const std::string&) {
    return rpcDoneSeen.wait_for(30s) == std::future_status::ready ? "slow" : "timeout";
  }));
  ASSERT_TRUE(win->Bind("failing", [](const std::string&) -> std::string {
    throw std::runtime_error("сбой");
  }));
  ASSERT_TRUE(win->Bind("report", [&](const std::string& args) {
    std::size_t n;
    {
      std::lock_guard lock(reportsMu);
      reports.push_back(json::parse(args).at(0).get<std::string>());
      n = reports.size();
    }
    if (n == 1) {
      // As the sync engine does, from a thread of its own.
      bridge.emit("sync", R"([{"conv":"c1"}])");
    } else {
      // Closed as the user closes it: Run returns.
      win->Dispatch([] {
        if (GtkWindow* w = toplevelTitled("Zivra")) gtk_window_close(w);
      });
    }
    return std::string("ok");
  }));
  // Never hang: a page that does not report in time is closed.
  g_timeout_add_seconds(
      120,
      [](gpointer) -> gboolean {
        if (GtkWindow* w = toplevelTitled("Zivra")) gtk_window_close(w);
        return G_SOURCE_REMOVE;
      },
      nullptr);

  win->Navigate((*server)->address());
  win->Run();
  win->Destroy();
  win->Dispatch([] { FAIL() << "ran after Destroy"; });
  while (gtk_events_pending()) gtk_main_iteration();

  ASSERT_EQ(reports.size(), 2u);
  json first = json::parse(reports[0]);
  EXPECT_EQ(first["seen"], "function");  // bound before the page's own script ran
  EXPECT_EQ(first["info"]["data"]["state"], dir.file("state.bin"));
  // "slow" finished, not "timeout": the two calls ran side by side (the order
  // in which their answers reach the page is not fixed).
  auto order = first["order"].get<std::vector<std::string>>();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"rpc", "slow"}));
  EXPECT_EQ(first["failed"], "сбой");
  EXPECT_EQ(json::parse(reports[1]), json::parse(R"({"event":"sync","payload":[{"conv":"c1"}]})"));
  EXPECT_FALSE(ranOnMainThread);
}

// ------------------------------------------------------------ the origin lock

// A local HTTP server that answers every path with one page (and "/start"
// with a redirect to "/", as the program's server answers its keyed first
// request), and records each path it is asked for.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    server_.Get("/start", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/");
    });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.target);
      }
      res.set_content(page_, "text/html; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::string page_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Everything a page of another origin could try once it is shown.
const char* kForeignPage = R"HTML(<!doctype html><script>
fetch('/seen?' + [typeof window.zivraRpc, typeof window.report, typeof window.__zivraCalls].join());
if (window.report) window.report('foreign');
if (window.zivraRpc) window.zivraRpc('appInfo', []);
try {
  window.webkit.messageHandlers.zivra.postMessage(
      JSON.stringify({ id: 1, name: 'zivraRpc', args: ['appInfo', []] }));
} catch (e) {}
</script>)HTML";

// The program's page tries a new window, a frame and a navigation to
// another local port, then says whether it is still there.
std::string leavingPage(const std::string& foreign) {
  return R"HTML(<!doctype html><meta charset="utf-8"><body><script>
var foreign = )HTML" + json(foreign).dump() + R"HTML(;
window.addEventListener('load', function () {
  var opened = window.open(foreign + '/opened');
  var frame = document.createElement('iframe');
  frame.src = foreign + '/framed';
  document.body.appendChild(frame);
  window.report(JSON.stringify({ path: location.pathname, rpc: typeof window.zivraRpc,
                                 opened: opened !== null }));
  location.href = foreign + '/page';
  setTimeout(function () { window.report('stayed ' + location.pathname); }, 2000);
});
</script></body>)HTML";
}

// Runs the toolkit's events until `done`, for at most `limit`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    while (gtk_events_pending()) gtk_main_iteration();
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Placed {
  int x, y, width, height;
};

Placed placeOf(GtkWindow* w) {
  Placed p{};
  gtk_window_get_position(w, &p.x, &p.y);
  gtk_window_get_size(w, &p.width, &p.height);
  return p;
}

TEST(GtkWebView, OpensAsLargeAndWhereItLastClosedWithinTheScreen) {
  NEED_DISPLAY();
  TempDir dir{"zivra-gtk"};
  const std::string folder = dir.file("window");
  const std::string kept = folder + ".geometry";
  {
    std::shared_ptr<wvWindow> win = newWebView(folder);
    ASSERT_TRUE(win);
    GtkWindow* top = toplevelTitled("Zivra");
    ASSERT_TRUE(top);
    gtk_window_resize(top, 900, 640);
    gtk_window_move(top, 60, 40);
    ASSERT_TRUE(pumpUntil([&] {
      Placed p = placeOf(top);
      return p.x == 60 && p.y == 40 && p.width == 900 && p.height == 640;
    }));
    win->Destroy();
  }
  EXPECT_EQ(fileText(kept), "60 40 900 640 0\n");
  {
    std::shared_ptr<wvWindow> win = newWebView(folder);
    ASSERT_TRUE(win);
    GtkWindow* top = toplevelTitled("Zivra");
    ASSERT_TRUE(top);
    int width = 0, height = 0;
    gtk_window_get_default_size(top, &width, &height);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(900, 640));
    EXPECT_TRUE(pumpUntil([&] {
      Placed p = placeOf(top);
      return p.x == 60 && p.y == 40;
    })) << placeOf(top).x << "," << placeOf(top).y;
    win->Destroy();
  }
  // Kept on a larger screen: cut to this one, and not put where it cannot be seen.
  for (const char* text : {"3000 2000 4000 3000 0\n", "-5000 0 800 600 0\n"}) {
    std::ofstream(kept) << text;
    std::shared_ptr<wvWindow> win = newWebView(folder);
    ASSERT_TRUE(win);
    GtkWindow* top = toplevelTitled("Zivra");
    ASSERT_TRUE(top);
    EXPECT_TRUE(pumpUntil([&] {
      Placed p = placeOf(top);
      return p.x >= 0 && p.y >= 0 && p.x + p.width <= 1280 && p.y + p.height <= 1000 && p.width >= 800;
    })) << text;
    win->Destroy();
  }
  // Unreadable: the first run's size.
  std::ofstream(kept) << "wide";
  std::shared_ptr<wvWindow> win = newWebView(folder);
  ASSERT_TRUE(win);
  int width = 0, height = 0;
  gtk_window_get_default_size(toplevelTitled("Zivra"), &width, &height);
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(1100, 760));
  win->Destroy();
  while (gtk_events_pending()) gtk_main_iteration();
}

// ------------------------------------------------------------ what the desktop shows

std::string titleOf(GtkWindow* w) {
  const char* title = gtk_window_get_title(w);
  return title ? title : "";
}

WebKitWebView* viewOf(GtkWindow* w) { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))); }

// A key as the desktop delivers it to the window; whether it was taken.
bool pressKey(GtkWindow* w, guint keyval, guint state) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = state;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  const bool taken = gtk_widget_event(GTK_WIDGET(w), event);
  gdk_event_free(event);
  return taken;
}

TEST(GtkWebView, CarriesThePageTitleAndTheProgramIconAndKeepsItsZoom) {
  NEED_DISPLAY();
  TempDir dir{"zivra-gtk"};
  const std::string folder = dir.file("window");
  PageServer own("<!doctype html><title>Zivra (3)</title><p>окно</p>");
  {
    std::shared_ptr<wvWindow> win = newWebView(folder);
    ASSERT_TRUE(win);
    GtkWindow* top = toplevelTitled("Zivra");
    ASSERT_TRUE(top);
    // The desktop entry's name for both: grouped under it, with its icon.
    EXPECT_STREQ(gdk_get_program_class(), "zivra");
    const char* iconName = gtk_window_get_icon_name(top);
    EXPECT_TRUE(gtk_window_get_icon(top) || (iconName && std::string(iconName) == "zivra"));

    win->Navigate(own.origin() + "/");
    EXPECT_TRUE(pumpUntil([&] { return titleOf(top) == "Zivra (3)"; }, 60s)) << titleOf(top);
    win->Eval("document.title = 'Zivra (4)'");
    EXPECT_TRUE(pumpUntil([&] { return titleOf(top) == "Zivra (4)"; })) << titleOf(top);
    win->Eval("document.title = ''");
    EXPECT_TRUE(pumpUntil([&] { return titleOf(top) == "Zivra"; })) << titleOf(top);

    WebKitWebView* view = viewOf(top);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    struct Step {
      guint keyval;
      guint state;
      double zoom;
    };
    const Step steps[] = {
        {GDK_KEY_equal, GDK_CONTROL_MASK, 1.1},
        {GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK, 1.25},
        {GDK_KEY_KP_Add, GDK_CONTROL_MASK, 1.5},
        {GDK_KEY_0, GDK_CONTROL_MASK, 1.0},
        {GDK_KEY_minus, GDK_CONTROL_MASK, 0.9},
        {GDK_KEY_KP_Subtract, GDK_CONTROL_MASK, 0.8},
    };
    for (const Step& step : steps) {
      EXPECT_TRUE(pressKey(top, step.keyval, step.state)) << step.keyval;
      EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), step.zoom) << step.keyval;
    }
    // Never past either end; a plain "-" is typing, not zoom.
    for (int i = 0; i < 20; ++i) pressKey(top, GDK_KEY_minus, GDK_CONTROL_MASK);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 0.5);
    for (int i = 0; i < 20; ++i) pressKey(top, GDK_KEY_equal, GDK_CONTROL_MASK);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 3.0);
    pressKey(top, GDK_KEY_minus, 0);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 3.0);
    pressKey(top, GDK_KEY_minus, GDK_CONTROL_MASK);
    win->Destroy();
  }
  EXPECT_EQ(fileText(folder + ".zoom"), "250\n");
  // The next run opens as the last one was zoomed; a file that says
  // nothing sensible costs only the zoom.
  for (const auto& [text, zoom] : std::vector<std::pair<std::string, double>>{
           {"250\n", 2.5}, {"900\n", 3.0}, {"wide", 1.0}}) {
    std::ofstream(folder + ".zoom") << text;
    std::shared_ptr<wvWindow> win = newWebView(folder);
    ASSERT_TRUE(win);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(viewOf(toplevelTitled("Zivra"))), zoom) << text;
    win->Destroy();
  }
  while (gtk_events_pending()) gtk_main_iteration();
}

// The page counts the right-clicks that reach it in its title, so the test
// knows both were handled; WebKit asks for its menu only after the page.
const char* kMenuPage = R"HTML(<!doctype html><meta charset="utf-8"><title>0</title>
<body style="margin:0">
<textarea style="position:fixed;left:0;top:0;width:100%;height:200px;margin:0"></textarea>
<p style="position:fixed;left:0;top:300px;margin:0;font-size:40px">сообщение</p>
<script>
var clicks = 0;
document.addEventListener('contextmenu', function () { document.title = String(++clicks); });
</script></body>)HTML";

int xdotool(const std::vector<std::string>& args);

// A right-click as the user makes one, at a place in the window with this title.
void rightClick(const std::string& title, int x, int y) {
  xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "mousemove", "--window", "%1",
           std::to_string(x), std::to_string(y), "click", "3"});
}

TEST(GtkWebView, OffersTheEditingMenuOnlyOverAField) {
  NEED_DISPLAY();
  if (platform::findOnPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not available";
  TempDir dir{"zivra-gtk"};
  PageServer own(kMenuPage);
  std::shared_ptr<wvWindow> win = newWebView(dir.file("window"));
  ASSERT_TRUE(win);
  GtkWindow* top = toplevelTitled("Zivra");
  ASSERT_TRUE(top);
  // After the window's own handler: it runs only where that one let the
  // menu through, and shows none itself.
  std::vector<bool> menus;
  g_signal_connect(viewOf(top), "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer seen) -> gboolean {
                     static_cast<std::vector<bool>*>(seen)->push_back(
                         webkit_hit_test_result_context_is_editable(hit));
                     return TRUE;
                   }),
                   &menus);
  win->Navigate(own.origin() + "/");
  ASSERT_TRUE(pumpUntil([&] { return titleOf(top) == "0"; }, 60s)) << titleOf(top);
  rightClick("0", 40, 320);
  ASSERT_TRUE(pumpUntil([&] { return titleOf(top) == "1"; }, 30s)) << titleOf(top);
  rightClick("1", 40, 60);
  ASSERT_TRUE(pumpUntil([&] { return !menus.empty() && titleOf(top) == "2"; }, 30s)) << titleOf(top);
  EXPECT_EQ(menus, std::vector<bool>{true});
  win->Destroy();
  while (gtk_events_pending()) gtk_main_iteration();
}

TEST(GtkWebView, StaysOnItsOriginAndGivesOtherPagesNothing) {
  NEED_DISPLAY();
  PageServer foreign(kForeignPage);
  PageServer own(leavingPage(foreign.origin()));

  TempDir dir{"zivra-gtk"};
  std::shared_ptr<wvWindow> win = newWebView(dir.file("window"));
  ASSERT_TRUE(win);
  std::atomic<int> rpcCalls{0};
  ASSERT_TRUE(win->Bind("zivraRpc", [&](const std::string&) {
    ++rpcCalls;
    return std::string("{}");
  }));
  std::vector<std::string> reports;
  std::mutex reportsMu;
  ASSERT_TRUE(win->Bind("report", [&](const std::string& args) {
    std::lock_guard lock(reportsMu);
    reports.push_back(json::parse(args).at(0).get<std::string>());
    if (reports.size() == 2) {
      win->Dispatch([] {
        if (GtkWindow* w = toplevelTitled("Zivra")) gtk_window_close(w);
      });
    }
    return std::string("ok");
  }));
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        if (GtkWindow* w = toplevelTitled("Zivra")) gtk_window_close(w);
        return G_SOURCE_REMOVE;
      },
      nullptr);

  // Redirected within the origin before the page loads, as the program's first address is.
  win->Navigate(own.origin() + "/start");
  win->Run();
  win->Destroy();
  while (gtk_events_pending()) gtk_main_iteration();

  EXPECT_EQ(foreign.paths(), std::vector<std::string>{});
  EXPECT_EQ(rpcCalls, 0);
  ASSERT_EQ(reports.size(), 2u) << (reports.empty() ? "" : reports[0]);
  EXPECT_EQ(json::parse(reports[0]),
            json::parse(R"({"path":"/","rpc":"function","opened":false})"));
  EXPECT_EQ(reports[1], "stayed /");
}

// ---------------------------------------------------------------- the program

int xdotool(const std::vector<std::string>& args) {
  auto rc = platform::runAndWait("timeout", [&] {
    std::vector<std::string> all{"60", "xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }(), platform::ChildStreams::Null);
  return rc.value_or(-1);
}

TEST(ProgramWindow, EmbeddedWindowSignsInWhatTheUserTypes) {
  NEED_DISPLAY();
  if (platform::findOnPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not available";
  TempDir dir{"zivra-gtk"};
  for (const char* d : {"cfg", "run"}) fs::create_directories(dir.file(d));
  fs::permissions(dir.file("run"), fs::perms::owner_all);
  std::map<std::string, std::string> env{
      {"HOME", dir.file("")},
      {"XDG_CONFIG_HOME", dir.file("cfg")},
      {"XDG_RUNTIME_DIR", dir.file("run")},
      {"PATH", "/usr/bin:/bin"},
      {"DISPLAY", Xvfb::shared()->display()},
      // Under the undefined-behaviour checker, the script engine's collector
      // releases its own shared_ptr control blocks through the program's
      // checked copy of the release routine, whose type check cannot see the
      // engine's types: a false alarm that would end the program.
      {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" + dir.file("ubsan.supp")},
      // The program now ends by itself when signalled; the leak checker's
      // pass at that end faults in its own tracer among the web engine's
      // threads, so it is left to the test processes, which check it.
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  std::ofstream(dir.file("ubsan.supp")) << "vptr:_M_release_last_use_cold\n";
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // What a run that was killed left in the window's web data, in a folder
  // left open to others.
  const fs::path webData = dir.file("cfg/Zivra/window");
  fs::create_directories(webData / "cache");
  std::ofstream(webData / "cache" / "picture") << "a picture from the last run";
  fs::permissions(webData, static_cast<fs::perms>(0755));

  const pid_t program = spawn({ZIVRA_PROGRAM}, envp.data(), dir.file("out.txt"));
  ASSERT_GT(program, 0);
  const std::string vault = dir.file("cfg/Zivra/state.bin");
  // Typed like a person: to the top of the page, then Tab into the login.
  // Repeated while the page may still be loading; each round replaces the text.
  for (int round = 0; round < 5 && !fs::exists(vault); ++round) {
    xdotool({"search", "--sync", "--onlyvisible", "--name", "^Zivra$", "windowfocus", "%1",
             "mousemove", "--window", "%1", "215", "12", "click", "1", "key", "Tab", "ctrl+a"});
    xdotool({"type", "--delay", "20", "uihost_typist"});  // "type" takes every word after it
    xdotool({"key", "Tab", "ctrl+a"});
    xdotool({"type", "--delay", "20", "password-1234"});
    xdotool({"key", "Return"});
    for (int i = 0; i < 100 && !fs::exists(vault); ++i) std::this_thread::sleep_for(100ms);
  }
  // The sign-in's first step opens the quick sign-in vault, whatever the
  // server then says.
  EXPECT_TRUE(fs::exists(vault)) << fileText(dir.file("out.txt"));
  std::this_thread::sleep_for(2s);  // the server's answer on the page
  screenshot("webview_gtk_program.png");

  // The window's web data stays in its own folder, owner-only and fresh.
  EXPECT_EQ(fs::status(webData).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(webData / "cache" / "picture"));
  EXPECT_FALSE(fs::is_empty(webData));
  // It shows one page: one web process, and no answer kept in a disk cache
  // (the engine keeps each cached answer as a file under a "Records" folder).
  EXPECT_EQ(childrenNamed(program, "WebKitWebProces"), 1);
  std::vector<std::string> cached;
  for (const auto& f : fs::recursive_directory_iterator(webData)) {
    if (f.is_regular_file() && f.path().string().find("/Records/") != std::string::npos) {
      cached.push_back(f.path().string());
    }
  }
  EXPECT_TRUE(cached.empty()) << cached.front();

  // Asked to end, it closes its window and ends as a closed window ends it.
  ::kill(program, SIGTERM);
  int status = -1;
  ::waitpid(program, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << fileText(dir.file("out.txt"));
  const std::string log = fileText(dir.file("cfg/Zivra/startup.log"));
  EXPECT_NE(log.find("режим окна: webview2"), std::string::npos) << log;
  EXPECT_NE(log.find("программу просят завершиться"), std::string::npos) << log;
}

}  // namespace
}  // namespace zivra

#else

TEST(GtkWebView, NeedsWebKit) { GTEST_SKIP() << "built without WebKitGTK"; }

#endif
