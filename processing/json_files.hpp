// Stored JSON files: strict UTF-8 reading, and the indented form written through a rename.
#pragma once

#include <filesystem>
#include <string>

#include "processing/json/document.hpp"

namespace dkt {

namespace fs = std::filesystem;

// Strict UTF-8 JSON file; throws FileNotFoundError, OSError, UnicodeDecodeError or
// JSONDecodeError.
Json load_json(const fs::path& path);
// The file's text after the same checks, for parsing by other means.
std::string read_json_text(const fs::path& path);
// Indent 2, non-ASCII as is; written to "<path>.tmp" and renamed over the target.
void save_json(const fs::path& path, const Json& value);
// The same text save_json writes.
std::string pretty_json(const Json& value);

}  // namespace dkt
