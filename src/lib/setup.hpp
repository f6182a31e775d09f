// Start-up step run once after the window exists: finds the sidecars, their development
// scripts, an interpreter and the bundled tool folder, and loads the settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "processing/errors.hpp"
#include "src/lib/sidecar_paths.hpp"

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

// The first folder of this process's PATH holding a regular file `name` (links followed),
// joined with the name; an empty PATH piece is the current folder.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Sidecar, scripts, interpreter and tool folders in their candidate orders.
SidecarPaths locate_sidecar_paths(const StartDirs& dirs);

// The start-up folders of this process: throws RuntimeError("get cwd").
StartDirs current_start_dirs();

RuntimeError error_no_config_dir();

}  // namespace dkt::desktop
