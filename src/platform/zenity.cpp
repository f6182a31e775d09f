/*
 * Runs zenity as a child process with the caller's arguments and turns its exit status and output
 * into a dialog result. The save dialog builds its arguments from the caller's text and trims the
 * printed path.
 */
#include "src/platform/zenity.hpp"

#include <cerrno>

#include "processing/errors.hpp"
#include "processing/process/child.hpp"
#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/platform/os_error.hpp"

namespace dkt::desktop {

DialogRun run_zenity(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"zenity"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Result result;
  try {
    result = process::run(argv);
  } catch (const FileNotFoundError&) {
    throw CommandError(os_error_text(ENOENT));
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  // Any non-zero exit status counts as not chosen.
  return {result.status == 0, text::sanitize_utf8(result.out)};
}

std::optional<std::string> save_file_dialog(std::string_view title, std::string_view file_name,
                                            std::string_view filter_name,
                                            std::string_view extension) {
  DialogRun run =
      run_zenity({"--file-selection", "--save", "--confirm-overwrite",
                  "--title=" + std::string(title), "--filename=" + std::string(file_name),
                  "--file-filter=" + std::string(filter_name) + " | *." + std::string(extension)});
  if (!run.chosen) return std::nullopt;
  std::string path = run.output;
  // Trims one trailing "\n", then one "\r", so "/tmp/a.csv\r\n" becomes "/tmp/a.csv". A path left
  // empty counts as cancelled.
  if (!path.empty() && path.back() == '\n') path.pop_back();
  if (!path.empty() && path.back() == '\r') path.pop_back();
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace dkt::desktop
