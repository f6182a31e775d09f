/*
 * Runs zenity dialogs to choose statement files, a folder, or a place to save logs, and turns
 * their output into reply values. Cancelling a dialog answers null. The main window is focused
 * again after each chooser.
 */
#include "processing/text/utf8.hpp"
#include "src/commands/local_data_commands.hpp"
#include "src/platform/files.hpp"
#include "src/platform/os_error.hpp"
#include "src/platform/zenity.hpp"

namespace dkt::desktop {

std::vector<std::string> trimmed_nonempty_lines(std::string_view text) {
  std::vector<std::string> lines;
  // For example, "a\n  \n b \n" gives ["a", "b"]: the blank middle line trims to empty and is
  // dropped, and the text runs out after " b ".
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string line = text::trim(text.substr(0, end));
    if (!line.empty()) lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Value pick_files(AppHandle& app) {
  DialogRun run = run_zenity(
      {"--file-selection", "--multiple", "--separator=\n", "--title=Select statement files"});
  // Focus returns to the main window whether the user chose something or cancelled.
  app.focus_main_window();
  if (!run.chosen) return nullptr;
  return trimmed_nonempty_lines(run.output);
}

Value pick_folder(AppHandle& app) {
  DialogRun run = run_zenity(
      {"--file-selection", "--directory", "--title=Pick a folder of statements to process"});
  app.focus_main_window();
  if (!run.chosen) return nullptr;
  std::string folder = text::trim(run.output);
  // Output made only of whitespace counts as no choice.
  if (folder.empty()) return nullptr;
  return folder;
}

Value save_logs_to_file(AppHandle&, const std::string& content,
                        const std::optional<std::string>& default_name) {
  auto path =
      save_file_dialog("Save logs as\u2026", default_name.value_or("dkt-logs.txt"), "Text", "txt");
  if (!path) return nullptr;
  // On success the answer is the chosen path; a failed write throws with the OS error text.
  if (auto ec = write_file_in_place(*path, content)) {
    throw CommandError("write failed: " + os_error_text(ec));
  }
  return *path;
}

}  // namespace dkt::desktop
