/*
 * Shows the notice as a libnotify desktop notification and, when that cannot be shown, as a modal
 * GTK warning dialog; fails only when GTK finds no display either.
 */
#include "qm-app/shell/start_notice.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <string>

namespace qm_app {

namespace {

bool notified(const std::string& title, const std::string& body) {
  // Initialises libnotify only once per process; a failed initialisation counts as not shown, so
  // the dialog is tried.
  if (!notify_is_initted() && !notify_init("Quellmark")) return false;
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  if (error) g_error_free(error);
  g_object_unref(n);
  return shown;
}

}  // namespace

qm_core::Status show_start_notice(std::string_view title, std::string_view body) {
  const std::string t(title), b(body);
  if (notified(t, b)) return {};
  // gtk_init_check returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return qm_core::fail("neither a notification service nor a display answered");
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s", t.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", b.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quellmark");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return {};
}

}  // namespace qm_app
