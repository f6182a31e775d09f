/*
 * Gives read-only access to a whole file's bytes as one string view. The constructor maps the file
 * privately when it can; otherwise, or when it is too short, it reads an owned copy, and text_
 * points into whichever holds the bytes. release hands back pages a caller has finished reading
 * while the mapping lives, and the destructor unmaps.
 */
#include "processing/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "processing/text_files.hpp"

namespace dkt {

MappedFile::MappedFile(const std::filesystem::path& path, size_t map_from) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // A file shorter than map_from is read rather than mapped, and so is an empty one, since the max
  // with 1 makes a size of 0 never qualify.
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
  if (!map_) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Only whole pages are released: with 4096-byte pages and end 10000, whole is 8192, so the
  // partly read page stays mapped.
  const size_t whole = std::min(end, size_) / page * page;
  if (whole > 0) ::madvise(map_, whole, MADV_DONTNEED);
}

}  // namespace dkt
