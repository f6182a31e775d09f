// The desktop program's own writer of dashboard_data.json: the taxonomy and every month
// document of processed/, compact, with the keys of every object sorted.
#pragma once

#include <filesystem>

namespace dkt::desktop {

// True when the entry's extension (text after the last dot that is not the name's first
// character) is valid UTF-8 and exactly "json".
bool is_json_path(const std::filesystem::path& entry);

// Rebuilds the bundle of `data_folder`. Throws CommandError with one of "read categories.json",
// "read processed dir", "read month json", "serialize bundle", "write bundle"; the old bundle
// stays whole on every failure.
void build_dashboard_bundle(const std::filesystem::path& data_folder);

}  // namespace dkt::desktop
