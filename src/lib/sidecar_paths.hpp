// Where the sidecar programs, their development scripts, an interpreter and the
// application's own tools were found at start-up; fixed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace dkt::desktop {

struct SidecarPaths {
  std::optional<std::string> interpreter_bin;
  std::filesystem::path scripts_dir;
  std::optional<std::filesystem::path> sidecar_dir;
  std::optional<std::filesystem::path> bundled_bin_dir;
};

}  // namespace dkt::desktop
