// The parts of the Linux platform layer that GTK provides when the program is
// built with WebKitGTK: message boxes as GTK dialogs and the web view
// runtime's version. Without it, or without a display, boxes go to standard
// error and no runtime is reported. Compiled with the window module, so only
// that module sees GTK's headers.
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#ifdef ZIVRA_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace zivra::platform {

namespace {

[[maybe_unused]] bool displayAvailable() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

int defaultAnswer(int style) { return (style & 0xF) == kBoxYesNo ? kAnswerNo : kAnswerOk; }

#ifdef ZIVRA_HAVE_WEBKIT
struct WidgetDestroy {
  void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
};

std::optional<int> gtkMessageBox(const std::string& text, const std::string& caption, int style) {
  if (!displayAvailable() || !gtk_init_check(nullptr, nullptr)) return std::nullopt;
  bool yesNo = (style & 0xF) == kBoxYesNo;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  if (style & kBoxError) type = GTK_MESSAGE_ERROR;
  else if (style & kBoxInformation) type = GTK_MESSAGE_INFO;
  else if (style & kBoxQuestion) type = GTK_MESSAGE_QUESTION;
  std::unique_ptr<GtkWidget, WidgetDestroy> dialog(gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, type, yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
      text.c_str()));
  if (!dialog) return std::nullopt;
  gtk_window_set_title(GTK_WINDOW(dialog.get()), caption.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
  dialog.reset();
  // Let the toolkit take the closed dialog off the screen before we go on.
  while (gtk_events_pending()) gtk_main_iteration();
  if (response == GTK_RESPONSE_YES) return kAnswerYes;
  if (response == GTK_RESPONSE_NO) return kAnswerNo;
  return defaultAnswer(style);
}
#endif

}  // namespace

std::string webViewRuntimeVersion() {
#ifdef ZIVRA_HAVE_WEBKIT
  if (!displayAvailable()) return "";
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
#else
  return "";
#endif
}

int messageBox(const std::string& text, const std::string& caption, int style) {
#ifdef ZIVRA_HAVE_WEBKIT
  if (auto answer = gtkMessageBox(text, caption, style)) return *answer;
#endif
  std::string shown = caption + "\n" + text + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
  return defaultAnswer(style);
}

}  // namespace zivra::platform
