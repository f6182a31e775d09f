// A whole file mapped read-only: large stored documents are read where the page cache holds
// them, with no copy and no fresh memory to fault in.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace dkt::desktop {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // A folder fails with EISDIR; an empty file maps to an empty view.
  std::error_code open(const std::filesystem::path& path);
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace dkt::desktop
