// Native dialogs for the dialog facility: a message box that nobody waits for, a yes/no
// question answered through a callback, and open/save file choosers.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dkt::shell {

void show_message(GtkWindow* parent, const std::string& text);
// No is the default answer: Enter, Escape and closing the dialog all answer false.
void ask_yes_no(GtkWindow* parent, const std::string& text, std::function<void(bool)> answer);
// Paths chosen, or nothing when cancelled.
void choose_file(GtkWindow* parent, bool save, bool multiple, const std::string& title,
                 std::function<void(std::optional<std::vector<std::string>>)> answer);

// With DKT_DIALOG_LOG set in automation mode, each dialog's kind and text is appended there as
// one JSON line, so end-to-end tests can read what a person would have seen.
void enable_dialog_log(bool enabled);

}  // namespace dkt::shell
