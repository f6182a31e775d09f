// A file's bytes mapped read-only, for stored texts too large to copy into memory: pages
// already read can be given back, and come back from the file if read again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace dkt {

class MappedFile {
 public:
  // Throws as read_file_bytes does. A file below `map_from` bytes, or one that cannot be
  // mapped (empty, not a regular file), is read into memory instead: for a small file one
  // read costs less than the mapping's page faults.
  explicit MappedFile(const std::filesystem::path& path, size_t map_from = kMapFrom);

  static constexpr size_t kMapFrom = size_t{16} << 20;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view text() const { return text_; }
  // False when the file was read into memory instead.
  bool mapped() const { return map_ != nullptr; }
  // Gives back the pages wholly below `end`, or every page.
  void release(size_t end = std::string_view::npos) const;

 private:
  void* map_ = nullptr;
  size_t size_ = 0;
  std::string copy_;
  std::string_view text_;
};

// Gives back the whole pages from `begin` to `end` of a mapping: a file's come back from the
// file if read again, anonymous memory's come back as zeros. Returns where the last of them
// ends, from where a caller that moves on through the mapping goes on.
const char* release_pages(const char* begin, const char* end);

}  // namespace dkt
