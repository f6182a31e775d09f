// Compact JSON text with the keys of every object in ascending byte order, made straight from
// the input text without building a tree: the same text as parsing into the sorted value
// model and dumping it (a repeated key keeps its last value).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dkt::desktop {

// Nothing when `text` is not exactly one JSON value the model would accept; the caller then
// parses it the ordinary way for the exact error message. `text` must be valid UTF-8.
std::optional<std::string> sorted_json_text(std::string_view text);

}  // namespace dkt::desktop
