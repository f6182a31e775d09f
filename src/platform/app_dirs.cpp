/*
 * Finds the user's home folder and builds the program's configuration and data folders from an XDG
 * variable or a fixed fallback under home. Both folder functions go through one helper, and none
 * of them creates a folder.
 */
#include "src/platform/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace dkt::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // If the user-database strings outgrow this buffer, getpwuid_r fails with ERANGE and the result
  // is nothing.
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

std::optional<fs::path> xdg_dir(const char* variable, const char* fallback_under_home) {
  // A relative value is ignored: XDG_DATA_HOME=data falls back to ~/.local/share/<identifier>.
  if (const char* value = std::getenv(variable); value && *value == '/') {
    return fs::path(value) / kAppIdentifier;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback_under_home / kAppIdentifier;
}

}  // namespace

std::optional<fs::path> app_config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

}  // namespace dkt::desktop
