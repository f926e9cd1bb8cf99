// The embedded window on WebKitGTK 4.1 (see window.h), in the window module,
// and the module's entry table (window_module.h), which the program's
// window.cpp drives. A bound function is a page-side promise registry (a user
// script injected at document start) over one script message channel: the
// page posts {id, name, args}, the routine runs on a worker thread, and its
// text comes back through Dispatch as a script that settles the promise with
// that id.
//
// The file choosers of platform_linux_gtk.cpp open on the window's thread
// while its loop runs, modal to the window, and close with it.
//
// The window keeps to its own origin (see window.h) at three points: the
// navigation policy refuses every other address in any frame and every new
// window; the bindings are made only in pages whose location is of the
// origin; and a message reaches a routine only while the view shows a page
// of the origin. A link that the user clicks to an http(s) address opens in
// the default browser instead.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "platform/platform_linux_gtk.h"
#include "platform/window_module.h"

namespace zivra {

namespace {

// A bound routine: the call's arguments as a JSON array in, and whether the
// page's promise resolves (true) or is rejected, with the text for either.
using Routine = std::function<std::pair<bool, std::string>(const std::string& argsJSON)>;

constexpr const char* kChannel = "zivra";

// The page's side of every binding, made once per page before its scripts run.
constexpr const char* kRegistryScript = R"JS((function () {
  if (window.__zivraCalls) return;
  var pending = new Map();
  var next = 1;
  Object.defineProperty(window, '__zivraCalls', { value: Object.freeze({
    call: function (name, args) {
      return new Promise(function (resolve, reject) {
        var id = next++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          window.webkit.messageHandlers.zivra.postMessage(
              JSON.stringify({ id: id, name: name, args: args }));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    },
    settle: function (id, ok, text) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(text); else p.reject(new Error(text));
    }
  }) });
})();)JS";

struct ScriptUnref {
  void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
struct UriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

std::string lowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Where a page comes from: scheme, host and port. Pages of one origin may
// drive the program; pages of any other may not.
struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;  // the scheme's default when the address names none
  bool operator==(const Origin&) const = default;

  // As the page's own location.origin spells it.
  std::string text() const {
    std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    const bool defaultPort = port < 0 || (scheme == "http" && port == 80) ||
                             (scheme == "https" && port == 443);
    if (!defaultPort) out += ":" + std::to_string(port);
    return out;
  }
};

// Only addresses with a host have an origin to compare; about:, data: and
// file: pages have none and so are never the window's own.
std::optional<Origin> originOf(const char* uri) {
  if (!uri) return std::nullopt;
  std::unique_ptr<GUri, UriUnref> parsed(g_uri_parse(uri, G_URI_FLAGS_SCHEME_NORMALIZE, nullptr));
  if (!parsed || !g_uri_get_host(parsed.get()) || !*g_uri_get_host(parsed.get())) return std::nullopt;
  return Origin{lowerASCII(g_uri_get_scheme(parsed.get())), lowerASCII(g_uri_get_host(parsed.get())),
                g_uri_get_port(parsed.get())};
}

const char* requestURI(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// A link the user clicked himself, to a web address: worth opening in his
// browser. Addresses that a script goes to on its own are only refused, so a
// page cannot make the desktop open anything.
bool userClickedWebLink(WebKitNavigationAction* action) {
  if (!action || !webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return false;
  }
  const auto origin = originOf(requestURI(action));
  return origin && (origin->scheme == "http" || origin->scheme == "https");
}

void addUserScript(WebKitUserContentManager* content, const std::string& source) {
  std::unique_ptr<WebKitUserScript, ScriptUnref> script(webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

// The window shows one page, served from memory over loopback, and never
// browses: a browser's caches (memory and disk, pages kept for going back,
// storage the page never uses) would only cost memory, so they are all off.
// A single view also means a single web process.
void keepLean(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void keepLean(WebKitSettings* settings) {
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// The first window's size where the screen has room: the chat list beside a
// conversation at a readable width.
constexpr int kWindowWidth = 1100;
constexpr int kWindowHeight = 760;

// Where the window stood and how large it was when it last closed, kept
// beside its data folder (which every run empties) as "x y width height
// maximized".
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};

std::string geometryFile(const std::string& dataFolder) { return dataFolder + ".geometry"; }

std::optional<Geometry> readGeometry(const std::string& file) {
  gchar* text = nullptr;
  if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return std::nullopt;
  std::unique_ptr<gchar, GFree> owned(text);
  Geometry g;
  int maximized = 0;
  if (std::sscanf(text, "%d %d %d %d %d", &g.x, &g.y, &g.width, &g.height, &maximized) != 5) return std::nullopt;
  if (g.width <= 0 || g.height <= 0) return std::nullopt;
  g.maximized = maximized != 0;
  return g;
}

void writeGeometry(const std::string& file, const Geometry& g) {
  const std::string text = std::to_string(g.x) + " " + std::to_string(g.y) + " " + std::to_string(g.width) + " " +
                           std::to_string(g.height) + " " + (g.maximized ? "1" : "0") + "\n";
  // Losing it only costs the default size next time.
  (void)g_file_set_contents(file.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

// The part of the screen windows may use (without panels and docks).
GdkRectangle workArea() {
  GdkRectangle area{0, 0, 1280, 800};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// A first window wide enough for the list beside the conversation, never
// larger than the screen; a remembered one as it was, cut to the screen, in
// its place only when that place is still wholly on it.
void placeWindow(GtkWindow* window, const std::optional<Geometry>& kept) {
  const GdkRectangle area = workArea();
  const int roomW = std::max(1, area.width * 9 / 10), roomH = std::max(1, area.height * 9 / 10);
  if (!kept) {
    gtk_window_set_default_size(window, std::min(kWindowWidth, roomW), std::min(kWindowHeight, roomH));
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  const int width = std::min(kept->width, area.width), height = std::min(kept->height, area.height);
  gtk_window_set_default_size(window, width, height);
  const bool onScreen = kept->x >= area.x && kept->y >= area.y && kept->x + width <= area.x + area.width &&
                        kept->y + height <= area.y + area.height;
  if (onScreen) {
    gtk_window_move(window, kept->x, kept->y);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (kept->maximized) gtk_window_maximize(window);
}

// ---- What the desktop shows of the window ----

// The name the desktop knows the program by: its icon's name in the icon
// theme, and the window class the desktop entry's StartupWMClass names, so
// the window is grouped under the program's entry whatever started it.
constexpr const char* kProgramName = "zivra";

// The page's title, or the program's name while the page has none (before
// its first title, or a page that is not the program's).
std::string windowTitle(const char* pageTitle) {
  return pageTitle && *pageTitle ? pageTitle : "Zivra";
}

// The folder of this module's file: the program's own folder, where the
// icon lies in a build, and two levels under the prefix in an install.
std::string moduleFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(&moduleFolder), &info) || !info.dli_fname) return "";
  std::unique_ptr<gchar, GFree> folder(g_path_get_dirname(info.dli_fname));
  return folder ? folder.get() : "";
}

// The installed icon by its name when the icon theme has it; otherwise the
// file itself, where a build or an install of the program keeps it.
void setProgramIcon(GtkWindow* window) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme && gtk_icon_theme_has_icon(theme, kProgramName)) {
    gtk_window_set_icon_name(window, kProgramName);
    return;
  }
  const std::string folder = moduleFolder();
  if (folder.empty()) return;
  for (const char* place : {"/zivra.svg", "/../../share/icons/hicolor/scalable/apps/zivra.svg"}) {
    GError* error = nullptr;
    const bool set = gtk_window_set_icon_from_file(window, (folder + place).c_str(), &error);
    if (error) g_error_free(error);
    if (set) return;
  }
}

// ---- Zoom ----

// The steps Ctrl+plus and Ctrl+minus go through, as a browser's do.
constexpr std::array<double, 13> kZoomSteps{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

enum class ZoomKey { None, In, Out, Reset };

ZoomKey zoomKeyOf(const GdkEventKey* key) {
  if (!(key->state & GDK_CONTROL_MASK)) return ZoomKey::None;
  switch (key->keyval) {
    // "+" shares its key with "=" on most layouts; Shift is not needed.
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: return ZoomKey::In;
    case GDK_KEY_minus: case GDK_KEY_underscore: case GDK_KEY_KP_Subtract: return ZoomKey::Out;
    case GDK_KEY_0: case GDK_KEY_KP_0: case GDK_KEY_KP_Insert: return ZoomKey::Reset;
    default: return ZoomKey::None;
  }
}

// The next step from `now` in the key's direction; at either end it stays.
double zoomAfter(ZoomKey key, double now) {
  constexpr double kNear = 0.001;
  if (key == ZoomKey::Reset) return 1.0;
  if (key == ZoomKey::In) {
    for (double step : kZoomSteps) {
      if (step > now + kNear) return step;
    }
    return kZoomSteps.back();
  }
  for (auto it = kZoomSteps.rbegin(); it != kZoomSteps.rend(); ++it) {
    if (*it < now - kNear) return *it;
  }
  return kZoomSteps.front();
}

// The zoom is kept beside the geometry, as a whole percentage ("125"): a
// text no locale reads differently.
std::string zoomFile(const std::string& dataFolder) { return dataFolder + ".zoom"; }

double readZoom(const std::string& file) {
  gchar* text = nullptr;
  if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return 1.0;
  std::unique_ptr<gchar, GFree> owned(text);
  int percent = 0;
  if (std::sscanf(text, "%d", &percent) != 1) return 1.0;
  return std::clamp(percent, 50, 300) / 100.0;
}

void writeZoom(const std::string& file, double zoom) {
  const std::string text = std::to_string(static_cast<int>(std::lround(zoom * 100))) + "\n";
  // Losing it only costs the usual size next time.
  (void)g_file_set_contents(file.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

class GtkWebView final : public std::enable_shared_from_this<GtkWebView> {
 public:
  explicit GtkWebView(const ZivraWindowHost& host) : host_(host) {}
  ~GtkWebView() { Destroy(); }
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  bool open() {
    // The name before the toolkit starts, which would make up one of its
    // own; the class after, since starting sets it (capitalised) too. Both
    // before the window is made, which reads them.
    if (!g_get_prgname()) g_set_prgname(kProgramName);
    if (!gtk_init_check(nullptr, nullptr)) return false;
    gdk_set_program_class(kProgramName);
    std::unique_ptr<WebKitUserContentManager, ObjectUnref> content(
        webkit_user_content_manager_new());
    // Connect before registering, so no message can come in unheard.
    g_signal_connect(content.get(), "script-message-received::zivra", G_CALLBACK(onMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler(content.get(), kChannel)) {
      return false;
    }
    scripts_.push_back(kRegistryScript);

    // Cache and storage in the program's own folder, never WebKit's
    // per-user default, where they would outlive the run.
    const std::string folder = host_.dataFolder ? host_.dataFolder : "";
    if (folder.empty()) return false;
    std::unique_ptr<WebKitWebsiteDataManager, ObjectUnref> data(webkit_website_data_manager_new(
        "base-data-directory", folder.c_str(), "base-cache-directory", (folder + "/cache").c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    keepLean(context_.get());

    // The window owns the view and the view its content manager.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", content.get(), nullptr));
    content_ = content.get();
    keepLean(webkit_web_view_get_settings(view_));
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(view_, "notify::title", G_CALLBACK(onTitle), this);
    zoomFile_ = zoomFile(folder);
    webkit_web_view_set_zoom_level(view_, readZoom(zoomFile_));

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), windowTitle(nullptr).c_str());
    setProgramIcon(GTK_WINDOW(window_));
    geometryFile_ = geometryFile(folder);
    placeWindow(GTK_WINDOW(window_), readGeometry(geometryFile_));
    // On the window, so the keys are seen before the page gets them.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onWindowDestroyed), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return true;
  }

  bool Bind(const std::string& name, Routine routine) {
    if (!content_) return false;
    bound_[name] = std::move(routine);
    const std::string quoted = dumpJSON(nlohmann::json(name));
    addScript("window[" + quoted + "] = function () { return window.__zivraCalls.call(" + quoted +
              ", Array.prototype.slice.call(arguments)); };");
    return true;
  }

  void Destroy() {
    if (!alive_.exchange(false)) return;
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
    keepGeometry();
    if (window_) gtk_widget_destroy(window_);  // clears window_, view_ and content_
    // A call waiting for the user's answer in a chooser would hold the wait
    // below for as long as the chooser stays open.
    gtk::endWindowChoosers();
    waitForCalls();
  }

  void Dispatch(std::function<void()> f) {
    if (f) post(weak_from_this(), [f = std::move(f)](GtkWebView&) { f(); });
  }

  void Eval(const std::string& script) {
    if (!onOwnPage()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void Present() {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }

  void Navigate(const std::string& url) {
    if (!view_) return;
    if (!navigated_) {
      navigated_ = true;
      origin_ = originOf(url.c_str());
      for (const std::string& script : scripts_) installScript(script);
      scripts_.clear();
    }
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void Run() {
    if (window_) gtk_main();
  }

  // The toplevel window, the parent of its choosers; null once destroyed.
  GtkWindow* toplevel() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

 private:
  // A routine for the window's thread; dropped when the window is gone.
  struct Job {
    std::weak_ptr<GtkWebView> window;
    std::function<void(GtkWebView&)> f;
  };

  // Any thread. Holds no strong reference, so a worker never ends up as the
  // window's last owner (GTK objects must be released on the window's thread).
  static void post(std::weak_ptr<GtkWebView> window, std::function<void(GtkWebView&)> f) {
    g_idle_add_full(G_PRIORITY_DEFAULT, runJob, new Job{std::move(window), std::move(f)},
                    [](gpointer job) { delete static_cast<Job*>(job); });
  }

  static gboolean runJob(gpointer data) {
    auto* job = static_cast<Job*>(data);
    if (auto self = job->window.lock(); self && self->alive_) job->f(*self);
    return G_SOURCE_REMOVE;
  }

  // Only a field being typed in gets WebKit's menu, for its cut, copy,
  // paste and emoji; anywhere else the menu holds a browser's entries
  // (back, reload) that mean nothing here, and the page's own menus stand
  // over messages.
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                gpointer) {
    return hit && webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
  }

  static void onTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (!self->window_) return;
    const char* title = self->onOwnPage() ? webkit_web_view_get_title(view) : nullptr;
    gtk_window_set_title(GTK_WINDOW(self->window_), windowTitle(title).c_str());
  }

  static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const ZoomKey key = zoomKeyOf(event);
    if (key == ZoomKey::None || !self->view_) return FALSE;
    const double before = webkit_web_view_get_zoom_level(self->view_);
    const double after = zoomAfter(key, before);
    if (std::abs(after - before) > 0.001) {
      webkit_web_view_set_zoom_level(self->view_, after);
      writeZoom(self->zoomFile_, after);
    }
    return TRUE;
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* self = static_cast<GtkWebView*>(data);
    // A redirect is asked about again with its new address, so a hop out of
    // the origin is caught here too.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->isOwn(requestURI(action))) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (userClickedWebLink(action)) self->host_.openURL(requestURI(action));
    return TRUE;
  }

  // The page never gets a second window, whatever the policy above missed.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The size and place the user gave the window, for the next run. While it
  // is maximized, the size it had before is kept with the mark.
  void keepGeometry() {
    if (!window_ || geometryFile_.empty()) return;
    if (!maximized_) normal_ = currentGeometry();
    if (normal_.width <= 0 || normal_.height <= 0) return;
    Geometry kept = normal_;
    kept.maximized = maximized_;
    writeGeometry(geometryFile_, kept);
  }

  Geometry currentGeometry() const {
    Geometry g;
    gtk_window_get_position(GTK_WINDOW(window_), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(window_), &g.width, &g.height);
    return g;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkWebView*>(data)->keepGeometry();
    return FALSE;  // closes as usual
  }

  static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (self->window_ && !self->maximized_) self->normal_ = self->currentGeometry();
    return FALSE;
  }

  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<GtkWebView*>(data)->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
  }

  static void onWindowDestroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // The view may be released later than the window; it must not ask a
    // window that is gone about its navigation.
    if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->content_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    std::unique_ptr<gchar, GFree> text(jsc_value_to_string(value));
    auto* self = static_cast<GtkWebView*>(data);
    // Any page in the view can reach the message channel; only the
    // program's own may call a routine.
    if (text && self->onOwnPage()) self->handleMessage(text.get());
  }

  bool isOwn(const char* uri) const {
    if (!origin_) return false;
    const auto origin = originOf(uri);
    return origin && *origin == *origin_;
  }

  bool onOwnPage() const { return view_ && isOwn(webkit_web_view_get_uri(view_)); }

  // The bindings wait for the first Navigate, which names the origin; each
  // then tests the page's location before it defines anything.
  void addScript(std::string body) {
    if (navigated_) {
      installScript(body);
    } else {
      scripts_.push_back(std::move(body));
    }
  }

  void installScript(const std::string& body) {
    if (!origin_ || !content_) return;
    addUserScript(content_, "if (window.location.origin === " +
                                dumpJSON(nlohmann::json(origin_->text())) + ") {\n" + body + "\n}");
  }

  // On the window's thread: start the bound routine that the page called.
  void handleMessage(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return;
    const std::int64_t id = message["id"].get<std::int64_t>();
    const auto nameField = message.find("name");
    const std::string name =
        nameField != message.end() && nameField->is_string() ? nameField->get<std::string>() : "";
    auto routine = bound_.find(name);
    if (routine == bound_.end()) return settle(weak_from_this(), id, false, "нет такой функции");
    const std::string args = message.contains("args") ? dumpJSON(message["args"]) : "[]";
    startCall(id, routine->second, args);
  }

  static void settle(std::weak_ptr<GtkWebView> window, std::int64_t id, bool ok,
                     const std::string& text) {
    const std::string script = "window.__zivraCalls && window.__zivraCalls.settle(" +
                               std::to_string(id) + ", " + (ok ? "true" : "false") + ", " +
                               dumpJSON(nlohmann::json(text)) + ")";
    post(std::move(window), [script](GtkWebView& self) { self.Eval(script); });
  }

  // The routine runs on a thread of its own, so a slow server request never
  // freezes the window; its answer goes back through the window's thread.
  // The thread is not joined: Destroy waits until every call has counted
  // itself out, and after that a call touches nothing of the window.
  void startCall(std::int64_t id, Routine routine, std::string args) {
    {
      std::lock_guard lock(callsMu_);
      ++running_;
    }
    std::thread([this, window = weak_from_this(), id, routine = std::move(routine),
                 args = std::move(args)] {
      try {
        auto [ok, text] = routine(args);
        settle(window, id, ok, text);
      } catch (const std::exception& e) {
        settle(window, id, false, e.what());
      }
      std::lock_guard lock(callsMu_);
      if (--running_ == 0) callsDone_.notify_all();
    }).detach();
  }

  void waitForCalls() {
    std::unique_lock lock(callsMu_);
    callsDone_.wait(lock, [this] { return running_ == 0; });
  }

  const ZivraWindowHost& host_;
  // The view's context and so its data folder; kept until the view is gone.
  std::unique_ptr<WebKitWebContext, ObjectUnref> context_;
  // Window's thread only. Null once the window has been destroyed.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::map<std::string, Routine> bound_;
  bool navigated_ = false;
  std::optional<Origin> origin_;      // set by the first Navigate; none: no page is the window's own
  std::vector<std::string> scripts_;  // bindings waiting for the origin
  std::string geometryFile_;          // where keepGeometry writes
  std::string zoomFile_;              // where a zoom key writes
  Geometry normal_;                   // the last size and place while not maximized
  bool maximized_ = false;
  std::atomic<bool> alive_{true};

  std::mutex callsMu_;  // guards running_; taken after no other lock
  std::condition_variable callsDone_;
  int running_ = 0;
};

// A bound routine of the program's, called through the C seam.
Routine routineOf(ZivraBoundFn routine, void* context) {
  return [routine, context](const std::string& args) {
    std::pair<bool, std::string> answer{false, ""};
    routine(context, args.data(), args.size(),
            [](void* to, int ok, const char* text, std::size_t size) {
              auto* a = static_cast<std::pair<bool, std::string>*>(to);
              a->first = ok != 0;
              a->second.assign(text, size);
            },
            &answer);
    return answer;
  };
}

}  // namespace

}  // namespace zivra

// ---- The module's entry points: nothing thrown crosses them ----

struct ZivraWindow {
  std::shared_ptr<zivra::GtkWebView> view;
  zivra::gtk::OpenWindow open;  // from the program's first hold of it to its last
};

namespace {

using zivra::GtkWebView;

ZivraWindow* windowNew(const ZivraWindowHost* host) noexcept {
  try {
    auto view = std::make_shared<GtkWebView>(*host);
    if (!view->open()) return nullptr;
    return new ZivraWindow{std::move(view), {}};
  } catch (...) {
    return nullptr;
  }
}

int windowBind(ZivraWindow* w, const char* name, ZivraBoundFn routine, void* context) noexcept {
  try {
    return w->view->Bind(name, zivra::routineOf(routine, context)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void windowDispatch(ZivraWindow* w, ZivraTaskFn run, ZivraTaskFn drop, void* context) noexcept {
  try {
    // The context goes with the last copy of the routine, run or not.
    std::shared_ptr<void> task(context, drop);
    w->view->Dispatch([run, task] { run(task.get()); });
  } catch (...) {
  }
}

void windowEval(ZivraWindow* w, const char* script) noexcept {
  try {
    w->view->Eval(script);
  } catch (...) {
  }
}

void windowPresent(ZivraWindow* w) noexcept { w->view->Present(); }

void windowNavigate(ZivraWindow* w, const char* url) noexcept {
  try {
    w->view->Navigate(url);
  } catch (...) {
  }
}

void windowRun(ZivraWindow* w) noexcept {
  zivra::gtk::WindowLoop loop(w->view->toplevel());
  w->view->Run();
}

void windowDestroy(ZivraWindow* w) noexcept { w->view->Destroy(); }

void windowRelease(ZivraWindow* w) noexcept {
  w->view->Destroy();
  delete w;
}

constexpr ZivraWindowModule kTable{
    zivra::kWindowModuleVersion,
    zivra::gtk::runtimeVersion,
    zivra::gtk::messageBox,
    windowNew,
    windowBind,
    windowDispatch,
    windowEval,
    windowNavigate,
    windowRun,
    windowDestroy,
    windowRelease,
    zivra::gtk::pickFile,
    zivra::gtk::saveFile,
    windowPresent,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZivraWindowModule* zivra_window_module(
    std::uint32_t version) {
  return version == zivra::kWindowModuleVersion ? &kTable : nullptr;
}
