// The platform layer's parts that need GTK, in the window module: message
// boxes as GTK dialogs and WebKitGTK's version. The program reaches them
// through the module's entry table; where the module or a display is
// missing, platform_linux.cpp writes boxes to standard error instead.
#include "platform_linux_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform.h"

namespace zivra::gtk {

namespace {

struct WidgetDestroy {
  void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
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

}  // namespace zivra::gtk
