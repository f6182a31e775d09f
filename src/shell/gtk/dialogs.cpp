/*
 * Implements the native dialogs with GTK. Each one is built with the given window as parent,
 * optionally recorded for tests, shown, and left to run while the call returns at once. Answers
 * arrive only through the response signal, so callers carry on inside their callbacks on the main
 * loop. The yes/no and file dialogs keep the caller's callback on the heap. The signal connection
 * owns it and deletes it when the handler is disconnected as the dialog goes away.
 */
#include "src/shell/gtk/dialogs.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace dkt::shell {

namespace {

// Switched on by enable_dialog_log; the environment variable alone writes nothing.
bool g_log_dialogs = false;

void log_dialog(const char* kind, const std::string& text) {
  const char* path = std::getenv("DKT_DIALOG_LOG");
  // Both the switch and a non-empty path are required. Each call reopens the file in append mode,
  // so lines from earlier dialogs and earlier runs are kept.
  if (!g_log_dialogs || !path || !*path) return;
  std::ofstream out(path, std::ios::app);
  // Invalid UTF-8 in the text is replaced instead of making dump throw, and with ensure_ascii off
  // other characters are written as they are.
  out << nlohmann::json{{"kind", kind}, {"text", text}}.dump(
             -1, ' ', false, nlohmann::json::error_handler_t::replace)
      << "\n";
}

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                          const std::string& text) {
  // The text goes through a "%s" format, so percent signs in it are shown literally rather than
  // read as conversions.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Ducatly");
  return dialog;
}

}  // namespace

void enable_dialog_log(bool enabled) {
  g_log_dialogs = enabled;
}

void show_message(GtkWindow* parent, const std::string& text) {
  log_dialog("message", text);
  GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text);
  // Any response, closing the window included, destroys the dialog; no caller is told.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void ask_yes_no(GtkWindow* parent, const std::string& text, std::function<void(bool)> answer) {
  log_dialog("confirm", text);
  GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, text);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Every question the pages ask guards a step that cannot be undone: Enter answers no, as
  // Escape and closing the dialog do. The focus shown on No says so; Yes is marked as the
  // destructive answer.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  gtk_style_context_add_class(gtk_widget_get_style_context(yes), "destructive-action");
  // The callback must outlive this call, so it lives on the heap until the connection's destroy
  // notify deletes it.
  auto* callback = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* cb = static_cast<std::function<void(bool)>*>(data);
        (*cb)(response == GTK_RESPONSE_YES);
        *cb = [](bool) {};
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      callback,
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(no);
  gtk_window_set_focus_visible(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
}

void choose_file(GtkWindow* parent, bool save, bool multiple, const std::string& title,
                 std::function<void(std::optional<std::vector<std::string>>)> answer) {
  log_dialog(save ? "save" : "open", title);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  // Multiple selection is offered only when opening; for saving the flag is ignored.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple && !save);
  // Takes effect only in save mode, where picking an existing file asks before overwriting it.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  using Answer = std::function<void(std::optional<std::vector<std::string>>)>;
  auto* callback = new Answer(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* cb = static_cast<Answer*>(data);
        std::optional<std::vector<std::string>> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          // An accepted response gives a vector even if it ends up empty; only cancelling or
          // closing gives nullopt.
          paths.emplace();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* f = files; f; f = f->next) {
            // Each name in the list is newly allocated: it is copied into the vector and freed,
            // and the list itself is freed after the loop.
            paths->push_back(static_cast<char*>(f->data));
            g_free(f->data);
          }
          g_slist_free(files);
        }
        (*cb)(std::move(paths));
        *cb = [](std::optional<std::vector<std::string>>) {};
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      GConnectFlags(0));
  // Not modal, and nothing waits here: the paths come later through the response handler.
  gtk_widget_show_all(dialog);
}

}  // namespace dkt::shell
