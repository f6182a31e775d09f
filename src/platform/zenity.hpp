// The platform's file choosers and save dialog, run as a `zenity` child process found on
// PATH: its standard output carries the choice, a non-zero exit means cancelled.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dkt::desktop {

struct DialogRun {
  bool chosen = false;
  std::string output;  // standard output, invalid UTF-8 replaced
};

// Throws CommandError with the system's text when zenity cannot be started.
DialogRun run_zenity(const std::vector<std::string>& args);

// The path chosen in a save dialog, or nothing when cancelled.
std::optional<std::string> save_file_dialog(std::string_view title, std::string_view file_name,
                                            std::string_view filter_name,
                                            std::string_view extension);

}  // namespace dkt::desktop
