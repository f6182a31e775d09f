// The three seed documents a new data folder receives, compiled in, and the write that
// never replaces a file the folder already has.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dkt::desktop {

struct Seed {
  std::string_view file_name;
  std::string_view bytes;
};

// categories.json, category_cache.json, portals.json, in the order they are written.
const std::array<Seed, 3>& seeds();

// Writes the file only when nothing of that name exists (links followed); the error text
// ("<description> (os error <n>)") when it cannot be written. Creates no folder.
std::optional<std::string> write_default_if_missing(const std::filesystem::path& folder,
                                                    std::string_view file_name,
                                                    std::string_view bytes);

// All three in order; the first failure stops with CommandError carrying its text.
void write_missing_seeds(const std::filesystem::path& folder);

// Whether the folder lacks any of the three (links followed).
bool lacks_a_seed(const std::filesystem::path& folder);

}  // namespace dkt::desktop
