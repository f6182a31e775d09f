/*
 * Maps a whole file privately and read-only, prefaulting its pages, and unmaps it on destruction.
 * The descriptor is closed right after mapping because the mapping stays valid without it.
 */
#include "src/platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dkt::desktop {

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

std::error_code MappedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat st {};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) {
    ec = {errno, std::generic_category()};
  } else if (S_ISDIR(st.st_mode)) {
    ec = {EISDIR, std::generic_category()};
  } else if (st.st_size > 0) {
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                        MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) {
      ec = {errno, std::generic_category()};
    } else {
      data_ = data;
      size_ = static_cast<std::size_t>(st.st_size);
    }
  }
  ::close(fd);
  return ec;
}

}  // namespace dkt::desktop
