// Whole files as text: the raw bytes, statement text in whatever encoding it came in, and
// writes that replace a file in one rename. Failures throw FileNotFoundError or OSError
// with the system's message.
#pragma once

#include <filesystem>
#include <string>

namespace dkt {

namespace fs = std::filesystem;

// The file's bytes as they are.
std::string read_file_bytes(const fs::path& path);
// Writes a text to "<path>.tmp" and renames it over the target (folders created).
void write_text_atomic(const fs::path& path, const std::string& body);
// Whole text file: UTF-8 (BOM dropped), else Windows-1252, else Latin-1; line ends to "\n".
std::string read_text_smart(const fs::path& path);

}  // namespace dkt
