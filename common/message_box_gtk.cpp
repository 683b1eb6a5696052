#include <gtk/gtk.h>

#include "common/message_box_backends_posix.h"
#include "common/names.h"
#include "common/screen_text.h"

#include <string>

void ShowGtkMessageBox(const std::wstring& text, MessageIcon icon) {
  const GtkMessageType type = icon == MessageIcon::Information ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                             ToUtf8(ScreenMessage(text)).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), ToUtf8(names::kCaption).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // gtk_dialog_run turns its own loop, so this works before any window exists and outside ours.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window really go away before the caller moves on (or the process ends).
  while (gtk_events_pending()) gtk_main_iteration();
}
