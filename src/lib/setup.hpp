// Start-up step the shell runs once after the window exists: finds the sidecars, their
// development scripts, an interpreter and the bundled tool folder, loads the settings file,
// and publishes both states to the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "src/commands/bundle_prefetch.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/reply.hpp"
#include "src/config/app_config.hpp"
#include "src/lib/sidecar_paths.hpp"
#include "src/platform/path_search.hpp"

namespace dkt::desktop {

// The interpreter's two command names, tried in this order.
inline constexpr const char* kInterpreterPreferred = "bash";
inline constexpr const char* kInterpreterPlain = "sh";

// The folders the searches start from.
struct StartDirs {
  std::filesystem::path current;
  std::filesystem::path executable;
  std::optional<std::filesystem::path> resource;
};

// Sidecar, scripts, interpreter and tool folders in their candidate orders.
SidecarPaths locate_sidecar_paths(const StartDirs& dirs);

// This process's folders. Throws CommandError "get cwd".
StartDirs current_start_dirs();

// Where setup looks; the real platform unless a test says otherwise.
struct SetupPlatform {
  std::function<StartDirs()> start_dirs = current_start_dirs;
  std::function<std::optional<std::filesystem::path>()> config_dir;  // default: XDG
};

// The states live here for the life of the application; commands see them through the
// context once setup has published them.
struct AppStates {
  SidecarPaths sidecars;
  std::optional<ConfigState> config;
  BundlePrefetch bundle_prefetch;
};

// Throws CommandError: "get cwd", "could not resolve app config dir", "read config.json".
void setup_app(AppStates& states, CommandContext& context, const SetupPlatform& platform = {});

CommandError error_no_config_dir();

}  // namespace dkt::desktop
