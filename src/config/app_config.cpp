/*
 * Guards the shared settings record with its mutex for reading, changing and saving, and checks
 * the configured data folder before commands use it. Reads return copies, changes run a callback
 * under the lock, and saving rewrites config.json whole. Writers call
 * require_data_folder_to_write, which checks in order that the folder is set and that it is
 * present.
 */
#include "src/config/app_config.hpp"

#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/config/config_file.hpp"
#include "src/platform/files.hpp"

namespace dkt::desktop {

AppConfig config_snapshot(ConfigState& state) {
  // A copy is returned so callers can read it without holding the mutex.
  std::lock_guard lock(state.mutex);
  return state.settings;
}

void change_config(ConfigState& state, const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(state.mutex);
  // The mutex is not recursive, so a change callback must not call config_snapshot or save_config.
  change(state.settings);
}

void save_config(ConfigState& state) {
  std::lock_guard lock(state.mutex);
  // If this throws on a non-UTF-8 folder path, the lock_guard still releases the mutex.
  std::string text = config_file_text(state.settings);
  // Never in place: a cut file would read back as the defaults and forget the data folder.
  if (write_linked_file_atomic(state.path, text)) throw CommandError("write config.json");
}

std::filesystem::path require_data_folder(ConfigState& state) {
  auto folder = config_snapshot(state).data_folder;
  if (!folder) throw CommandError("data folder not set yet");
  return *folder;
}

CommandError folder_missing_error(const std::filesystem::path& folder) {
  return CommandError("data folder " + text::sanitize_utf8(folder.string()) +
                      " is missing: reconnect the drive it is on, or choose the folder again");
}

void require_folder_present(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error_code form does not throw; a failed status query, for example one denied permission,
  // counts as a missing folder.
  const auto status = std::filesystem::status(folder, ec);
  if (!std::filesystem::exists(status)) throw folder_missing_error(folder);
  if (!std::filesystem::is_directory(status)) {
    throw CommandError("data folder " + text::sanitize_utf8(folder.string()) +
                       " is not a folder: choose the folder again");
  }
}

std::filesystem::path require_data_folder_to_write(ConfigState& state) {
  auto folder = require_data_folder(state);
  require_folder_present(folder);
  return folder;
}

}  // namespace dkt::desktop
