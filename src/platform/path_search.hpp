// Looking a file name up on the program's own PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dkt::desktop {

// The first PATH folder (split at every ":", an empty piece meaning the bare name) holding a
// regular file of that name, links followed; execute permission plays no part.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace dkt::desktop
