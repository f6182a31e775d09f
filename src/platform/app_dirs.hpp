// The per-user folders the desktop program keeps its files in, named after the application
// identifier under the XDG configuration and data homes.
#pragma once

#include <filesystem>
#include <optional>

namespace dkt::desktop {

inline constexpr const char* kAppIdentifier = "com.orvandel.ducatly";

// $HOME, else the user database's home folder.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME (when absolute) or ~/.config, joined with the identifier.
std::optional<std::filesystem::path> app_config_dir();

// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the identifier.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace dkt::desktop
