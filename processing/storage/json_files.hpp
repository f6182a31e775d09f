// Stored JSON files: strict UTF-8 reading, and the indented form written through a rename.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "processing/json/document.hpp"
#include "processing/storage/mapped_file.hpp"

namespace dkt {

namespace fs = std::filesystem;

// Strict UTF-8 JSON file; throws FileNotFoundError, OSError, UnicodeDecodeError or
// JSONDecodeError.
Json load_json(const fs::path& path);
// load_json for the documents a run cannot go without: a file that holds no JSON value fails
// with a JSONDecodeError that names the file and says what is wrong (empty, cut short, or
// the parser's message).
Json load_named_json(const fs::path& path);
// The file's text after the same checks, for parsing by other means.
std::string read_json_text(const fs::path& path);
// The same checks on a file mapped rather than read, its pages given back as they are checked.
std::unique_ptr<MappedFile> map_json_text(const fs::path& path,
                                          size_t map_from = MappedFile::kMapFrom);
// Indent 2, non-ASCII as is; written to a temporary file beside the target and renamed over it.
void save_json(const fs::path& path, const Json& value);
// The same text save_json writes.
std::string pretty_json(const Json& value);

}  // namespace dkt
