// Starting a program that outlives the call: no shell, no waiting for its end.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dkt::desktop {

// Starts `program` (looked up on PATH) with `args` as its own arguments and returns once it
// has been executed; the errno of a failed start otherwise. The child is re-parented so no
// zombie stays behind.
std::optional<int> launch_detached(const std::string& program,
                                   const std::vector<std::string>& args);

}  // namespace dkt::desktop
