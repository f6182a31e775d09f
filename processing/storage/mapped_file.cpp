/*
 * Maps a regular file of at least map_from bytes read-only and private. Anything else is read into
 * copy_ instead, and text_ views whichever of the two holds the bytes. release gives back mapped
 * pages through release_pages, which rounds inward to whole pages.
 */
#include "processing/storage/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "processing/storage/text_files.hpp"

namespace dkt {

MappedFile::MappedFile(const std::filesystem::path& path, size_t map_from) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) >= std::max<size_t>(map_from, 1)) {
    size_ = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      map_ = map;
      ::madvise(map_, size_, MADV_SEQUENTIAL);
      text_ = std::string_view(static_cast<const char*>(map_), size_);
    }
  }
  // The mapping stays valid after the descriptor is closed.
  if (fd >= 0) ::close(fd);
  if (!map_) {
    // Whatever failed is reported as a plain read reports it.
    copy_ = read_file_bytes(path);
    text_ = copy_;
  }
}

MappedFile::~MappedFile() {
  if (map_) ::munmap(map_, size_);
}

void MappedFile::release(size_t end) const {
  // Clamping to size_ makes the default npos mean every page.
  if (map_) release_pages(text_.data(), text_.data() + std::min(end, size_));
}

const char* release_pages(const char* begin, const char* end) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, begin at 5000 and end at 13000 give from 8192 and to 12288, so one page
  // goes back and 12288 is returned. With begin 5000 and end 6000, nothing is released and 8192 is
  // returned, keeping the partial page.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t to = reinterpret_cast<uintptr_t>(end) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  return reinterpret_cast<const char*>(std::max(from, to));
}

}  // namespace dkt
