// Re-writes JSON text compactly with the keys of every object in ascending byte order (the
// last of repeated keys wins), copying strings and numbers as they stand. Much cheaper than
// building a tree: a bundle of years of months is answered without one, its months written on
// several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dkt::desktop {

// Nothing when `text` is not exactly one well-formed JSON value (white space around it
// allowed) or nests deeper than the writer goes; callers then take the full parser's path for
// its error message. `text` must be valid UTF-8.
std::optional<std::string> sorted_compact_json(std::string_view text);

}  // namespace dkt::desktop
