// The settings record, its shared state behind one mutex, and the operations every command
// uses on it: snapshot, change, save, and the data-folder lookup.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/commands/reply.hpp"

namespace dkt::desktop {

struct AppConfig {
  std::optional<std::filesystem::path> data_folder;
  bool first_run_done = false;
  bool tour_seen = false;
  std::optional<std::string> plaid_client_id;
  std::optional<std::string> plaid_env;

  bool operator==(const AppConfig&) const = default;
};

struct ConfigState {
  ConfigState(std::filesystem::path config_path, AppConfig initial)
      : path(std::move(config_path)), settings(std::move(initial)) {}

  const std::filesystem::path path;  // config.json
  std::mutex mutex;
  AppConfig settings;  // guarded by mutex
};

AppConfig config_snapshot(ConfigState& state);

// Runs `change` on the record under the lock; the caller saves afterwards.
void change_config(ConfigState& state, const std::function<void(AppConfig&)>& change);

// Writes the record as it stands to config.json (replaced whole, never cut). Throws CommandError
// with "path contains invalid UTF-8 characters" or "write config.json".
void save_config(ConfigState& state);

// The configured data folder (existing or not); CommandError "data folder not set yet".
std::filesystem::path require_data_folder(ConfigState& state);

// Commands that write into the data folder call this first: a folder that was moved, or lies
// on a drive that is not mounted, must not be made anew half-empty. CommandError naming the
// folder when it is not there, or is not a folder.
void require_folder_present(const std::filesystem::path& folder);

// What require_folder_present says of a folder that is not there.
CommandError folder_missing_error(const std::filesystem::path& folder);

// require_data_folder, then require_folder_present.
std::filesystem::path require_data_folder_to_write(ConfigState& state);

}  // namespace dkt::desktop
