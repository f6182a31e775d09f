// The PATH the sidecars run with: this program's own entries as they are, the bundled tool
// folder in front, and the usual tool folders appended, each only when not yet there.
#pragma once

#include <string>

#include "src/lib/sidecar_paths.hpp"

namespace dkt::desktop {

std::string sidecar_path_env(const SidecarPaths& paths);

}  // namespace dkt::desktop
