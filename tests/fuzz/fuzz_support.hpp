// Helpers shared by the fuzz targets: the input as a file of a chosen name, for code that reads
// statements from a path.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace dkt::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes the bytes to `name` in a folder of this process, replacing the last input's file.
inline std::filesystem::path input_file(std::string_view name, std::string_view bytes) {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dkt-fuzz-XXXXXX").string();
    return std::filesystem::path(mkdtemp(tmpl.data()));
  }();
  static std::filesystem::path last;
  std::error_code ec;
  if (!last.empty()) std::filesystem::remove(last, ec);
  last = dir / std::string(name);
  std::ofstream(last, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return last;
}

}  // namespace dkt::fuzz
