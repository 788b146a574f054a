#include <gtk/gtk.h>

#include <cstdio>

#include "velmo/dialogs.h"

namespace velmo::startup {
namespace {

int Box(GtkMessageType type, GtkButtonsType buttons, const std::string& text, const std::string& caption) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return GTK_RESPONSE_NONE;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  int answer = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
  return answer;
}

}  // namespace

bool Confirm(const std::string& text, const std::string& caption) {
  return Box(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, text, caption) == GTK_RESPONSE_YES;
}

void Message(const std::string& text, const std::string& caption) {
  Box(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text, caption);
}

}  // namespace velmo::startup
