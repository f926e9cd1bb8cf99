// The platform layer's parts that need GTK, in the window module: message
// boxes as GTK dialogs, the desktop's file choosers and WebKitGTK's version.
// The program reaches them through the module's entry table; where the
// module or a display is missing, platform_linux.cpp writes boxes to
// standard error instead, and the file hooks answer "nothing chosen".
//
// The choosers are GTK's native ones (GtkFileChooserNative), which hand the
// work to the desktop portal where GTK is set up to use one. A caller on any
// thread posts its request to the thread that runs the toolkit and waits:
// the embedded window's thread while its loop runs, or, in browser mode
// where no loop runs, a chooser thread of this module's own.
#include "platform/platform_linux_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zivra::gtk {

namespace {

struct WidgetDestroy {
  void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
};
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};

int defaultAnswer(int style) {
  return (style & 0xF) == platform::kBoxYesNo ? platform::kAnswerNo : platform::kAnswerOk;
}

GtkMessageType messageType(int style) {
  if (style & platform::kBoxError) return GTK_MESSAGE_ERROR;
  if (style & platform::kBoxInformation) return GTK_MESSAGE_INFO;
  if (style & platform::kBoxQuestion) return GTK_MESSAGE_QUESTION;
  return GTK_MESSAGE_OTHER;
}

}  // namespace

std::size_t runtimeVersion(char* out, std::size_t capacity) noexcept {
  try {
    const std::string version = std::to_string(webkit_get_major_version()) + "." +
                                std::to_string(webkit_get_minor_version()) + "." +
                                std::to_string(webkit_get_micro_version());
    if (version.size() <= capacity) std::memcpy(out, version.data(), version.size());
    return version.size();
  } catch (...) {
    return 0;
  }
}

int messageBox(const char* text, const char* caption, int style) noexcept {
  if (!gtk_init_check(nullptr, nullptr)) return -1;
  const bool yesNo = (style & 0xF) == platform::kBoxYesNo;
  std::unique_ptr<GtkWidget, WidgetDestroy> dialog(
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, messageType(style),
                             yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text));
  if (!dialog) return -1;
  gtk_window_set_title(GTK_WINDOW(dialog.get()), caption);
  gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
  dialog.reset();
  // Let the toolkit take the closed dialog off the screen before we go on.
  while (gtk_events_pending()) gtk_main_iteration();
  if (response == GTK_RESPONSE_YES) return platform::kAnswerYes;
  if (response == GTK_RESPONSE_NO) return platform::kAnswerNo;
  return defaultAnswer(style);
}

// ---- File choosers ----

namespace {

constexpr const char* kPickTitle = "Выберите файл";
constexpr const char* kSaveTitle = "Сохранить файл";

// One chooser that a caller waits for, shared by the caller and the thread
// that shows it. The first answer counts; later ones are dropped, so a
// chooser closed under its caller and its own late response cannot clash.
class ChooserRequest {
 public:
  ChooserRequest(GtkFileChooserAction action, std::string folder, std::string name)
      : action(action), folder(std::move(folder)), name(std::move(name)) {}

  const GtkFileChooserAction action;
  const std::string folder;  // save only: where it opens
  const std::string name;    // save only: the name suggested

  void answer(bool shown, std::string path) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    shown_ = shown;
    path_ = std::move(path);
    cv_.notify_all();
  }

  bool answered() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Whether a chooser was shown, and the path chosen.
  std::pair<bool, std::string> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return {shown_, path_};
  }

 private:
  std::mutex mu_;  // guards the answer; taken after Windows::mu, never before
  std::condition_variable cv_;
  bool done_ = false;
  bool shown_ = false;
  std::string path_;
};

using RequestPtr = std::shared_ptr<ChooserRequest>;

// The choosers on screen with the requests they answer. Each thread that
// shows choosers keeps its own, as each runs its own share of GTK.
std::map<GtkFileChooserNative*, RequestPtr>& shownChoosers() {
  thread_local std::map<GtkFileChooserNative*, RequestPtr> shown;
  return shown;
}

std::string chosenPath(GtkFileChooser* chooser) {
  std::unique_ptr<gchar, GFree> path(gtk_file_chooser_get_filename(chooser));
  return path ? std::string(path.get()) : std::string();
}

void onChooserResponse(GtkNativeDialog* dialog, gint response, gpointer) {
  auto& shown = shownChoosers();
  auto it = shown.find(GTK_FILE_CHOOSER_NATIVE(dialog));
  if (it == shown.end()) return;
  const RequestPtr request = it->second;
  shown.erase(it);
  request->answer(true, response == GTK_RESPONSE_ACCEPT ? chosenPath(GTK_FILE_CHOOSER(dialog)) : "");
  g_object_unref(dialog);
}

// The suggested name comes from the sender of the file: it may name a file
// in the folder shown, never a path that leads out of it.
std::string plainName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '/') c = '_';
  }
  return out == "." || out == ".." ? std::string() : out;
}

// On the thread that runs the toolkit: puts the request's chooser on screen;
// its response answers the request.
void showChooser(const RequestPtr& request, GtkWindow* parent) {
  const bool save = request->action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(save ? kSaveTitle : kPickTitle, parent, request->action,
                                  save ? "_Сохранить" : "_Открыть", "_Отмена");
  if (!dialog) return request->answer(false, "");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request->folder.empty()) gtk_file_chooser_set_current_folder(chooser, request->folder.c_str());
    const std::string name = plainName(request->name);
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  }
  g_signal_connect(dialog, "response", G_CALLBACK(onChooserResponse), nullptr);
  shownChoosers().emplace(dialog, request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Takes this thread's choosers off the screen; their callers get no path.
void closeShownChoosers() {
  auto shown = std::move(shownChoosers());
  shownChoosers().clear();
  for (auto& [dialog, request] : shown) {
    g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(onChooserResponse),
                                         nullptr);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    request->answer(true, "");
    g_object_unref(dialog);
  }
}

// Where choosers may open, as the embedded windows say.
struct Windows {
  std::mutex mu;  // guards the members; taken before a request's own lock
  int open = 0;
  bool looping = false;  // a window's loop runs and takes choosers
  std::thread::id loopThread;
  std::vector<RequestPtr> queued;  // posted to the loop, not yet on screen
};

// Never destroyed: a chooser thread may still use it while the process ends.
Windows& windows() {
  static Windows& w = *new Windows;
  return w;
}

// The running loop's window, the parent of its choosers; cleared by GTK when
// the window goes. The loop's thread only.
thread_local GtkWindow* loopParent = nullptr;

gboolean showQueued(gpointer data) {
  const RequestPtr request = *static_cast<RequestPtr*>(data);
  {
    Windows& w = windows();
    std::lock_guard lock(w.mu);
    std::erase(w.queued, request);
  }
  // A loop that has ended answered it already, wherever this idle now runs.
  if (!request->answered()) showChooser(request, loopParent);
  return G_SOURCE_REMOVE;
}

// Browser mode runs no loop of the toolkit's: its choosers get a thread that
// starts the toolkit on the first one, alone makes its calls, and shows one
// chooser at a time. It lives to the process's end.
class ChooserThread {
 public:
  static void submit(RequestPtr request) {
    static ChooserThread& thread = *new ChooserThread;
    thread.push(std::move(request));
  }

 private:
  ChooserThread() { std::thread([this] { run(); }).detach(); }

  void push(RequestPtr request) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(request));
    cv_.notify_one();
  }

  RequestPtr next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !queue_.empty(); });
    RequestPtr request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }

  void run() {
    for (;;) {
      const RequestPtr request = next();
      // Asked again each time: a display that would not open may open later.
      if (!gtk_init_check(nullptr, nullptr)) {
        request->answer(false, "");
        continue;
      }
      showChooser(request, nullptr);
      while (!request->answered()) gtk_main_iteration();
      // Let the toolkit take the closed chooser off the screen.
      while (gtk_events_pending()) gtk_main_iteration();
    }
  }

  std::mutex mu_;  // guards queue_; taken after no other lock
  std::condition_variable cv_;
  std::deque<RequestPtr> queue_;
};

// Hands the request to whichever thread shows choosers now; false when none
// may (the caller is the window's loop itself and would wait for itself, or
// a window is open whose loop does not run).
bool post(const RequestPtr& request) {
  Windows& w = windows();
  std::lock_guard lock(w.mu);
  if (w.looping) {
    if (std::this_thread::get_id() == w.loopThread) return false;
    w.queued.push_back(request);
    g_idle_add_full(G_PRIORITY_DEFAULT, showQueued, new RequestPtr(request),
                    [](gpointer data) { delete static_cast<RequestPtr*>(data); });
    return true;
  }
  if (w.open > 0) return false;
  ChooserThread::submit(request);
  return true;
}

int runChooser(RequestPtr request, ZivraPathFn answer, void* context) noexcept {
  try {
    if (!post(request)) request->answer(false, "");
    const auto [shown, path] = request->wait();
    answer(context, path.data(), path.size());
    return shown ? 1 : 0;
  } catch (...) {
    answer(context, "", 0);
    return 0;
  }
}

}  // namespace

int pickFile(ZivraPathFn answer, void* context) noexcept {
  try {
    return runChooser(std::make_shared<ChooserRequest>(GTK_FILE_CHOOSER_ACTION_OPEN, "", ""),
                      answer, context);
  } catch (...) {
    answer(context, "", 0);
    return 0;
  }
}

int saveFile(const char* folder, const char* name, ZivraPathFn answer, void* context) noexcept {
  try {
    return runChooser(std::make_shared<ChooserRequest>(GTK_FILE_CHOOSER_ACTION_SAVE,
                                                       folder ? folder : "", name ? name : ""),
                      answer, context);
  } catch (...) {
    answer(context, "", 0);
    return 0;
  }
}

OpenWindow::OpenWindow() noexcept {
  Windows& w = windows();
  std::lock_guard lock(w.mu);
  ++w.open;
}

OpenWindow::~OpenWindow() {
  Windows& w = windows();
  std::lock_guard lock(w.mu);
  --w.open;
}

WindowLoop::WindowLoop(GtkWindow* parent) noexcept {
  loopParent = parent;
  if (parent) g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&loopParent));
  Windows& w = windows();
  std::lock_guard lock(w.mu);
  w.looping = true;
  w.loopThread = std::this_thread::get_id();
}

WindowLoop::~WindowLoop() {
  endWindowChoosers();
  if (loopParent) {
    g_object_remove_weak_pointer(G_OBJECT(loopParent), reinterpret_cast<gpointer*>(&loopParent));
  }
  loopParent = nullptr;
}

void endWindowChoosers() noexcept {
  std::vector<RequestPtr> queued;
  {
    Windows& w = windows();
    std::lock_guard lock(w.mu);
    w.looping = false;
    queued.swap(w.queued);
  }
  for (const RequestPtr& request : queued) request->answer(false, "");
  closeShownChoosers();
}

}  // namespace zivra::gtk
