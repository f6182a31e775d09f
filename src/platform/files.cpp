#include "src/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "processing/storage/durable_files.hpp"
#include "processing/storage/temp_names.hpp"

namespace dkt::desktop {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::error_code write_bytes(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {

// Writes all of `bytes` to the open file and closes it.
std::error_code write_all(int fd, std::string_view bytes) {
  if (fd < 0) return last_error();
  if (auto ec = write_bytes(fd, bytes)) {
    ::close(fd);
    return ec;
  }
  if (::close(fd) != 0) return last_error();
  return {};
}

// The file a chain of symbolic links ends at (the path itself when it is no link), so that a
// replacement lands where the link points instead of replacing the link.
std::error_code final_target(const std::filesystem::path& path, std::filesystem::path& out) {
  out = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(out.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {};
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(out, ec);
    if (ec) return ec;
    out = next.is_absolute() ? next : out.parent_path() / next;
  }
  return {ELOOP, std::generic_category()};
}

// Takes a new name where the file system can neither rename without replacing nor make a
// second hard link (cloud-storage mounts): creating the name fails on anything there, a
// dangling link too, and the folder's lock keeps every other writer of ours from it until the
// finished file is renamed over it.
std::error_code publish_by_claiming(const std::filesystem::path& tmp,
                                    const std::filesystem::path& path) {
  const int claim =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim < 0) return last_error();
  ::close(claim);
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  const std::error_code ec = last_error();
  ::unlink(path.c_str());
  return ec;
}

}  // namespace

bool status_readable(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

std::error_code write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  return write_all(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), bytes);
}

std::error_code write_temp_beside(const std::filesystem::path& target, std::string_view bytes,
                                  std::filesystem::path& tmp, int& fd) {
  fd = create_replacement_beside(target, tmp);
  if (fd < 0) return last_error();
  if (auto ec = write_bytes(fd, bytes)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ec;
  }
  return {};
}

std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp;
  int fd = -1;
  if (auto ec = write_temp_beside(path, bytes, tmp, fd)) return ec;
  // On disk before the rename, or a power cut could publish an empty file under the name.
  return {replace_file(fd, tmp, path).err, std::generic_category()};
}

std::error_code write_linked_file_atomic(const std::filesystem::path& path,
                                         std::string_view bytes) {
  std::filesystem::path target;
  if (auto ec = final_target(path, target)) return ec;
  return write_file_atomic(target, bytes);
}

std::error_code publish_new_name(const std::filesystem::path& tmp,
                                 const std::filesystem::path& path) {
  // A file system that renames with no such promise (NFS) publishes through a second hard
  // link instead.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  std::error_code ec = last_error();
  if (ec.value() != EINVAL && ec.value() != ENOSYS && ec.value() != EOPNOTSUPP) return ec;
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  ec = last_error();
  if (ec.value() == EPERM || ec.value() == ENOSYS || ec.value() == EOPNOTSUPP)
    return publish_by_claiming(tmp, path);
  return ec;
}

}  // namespace dkt::desktop
