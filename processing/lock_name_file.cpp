#include "processing/lock_name_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "processing/shared_group.hpp"

namespace dkt {

namespace {

const std::string kName(kLockFileName);

// Whether the file's own bits let this user read (S_IRUSR) or write (S_IWUSR) it, as for
// anyone else: the superuser's right to pass them by counts for nothing here, so a file
// another account keeps to itself is neither read nor written.
bool bits_allow(const struct stat& st, mode_t owner_bit) {
  if (st.st_uid == ::geteuid()) return st.st_mode & owner_bit;
  if (in_my_groups(st.st_gid)) return st.st_mode & (owner_bit >> 3);
  return st.st_mode & (owner_bit >> 6);
}

// A regular file of one link and no longer than a name: nothing else is read or written there.
bool name_file_shape(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size <= kNameMax;
}

// Whoever may write the folder may write its name file: the bits of each class that may read
// or write the folder, and the folder's group.
void share_like_the_folder(int fd, const struct stat& st, const struct stat& folder) {
  if (st.st_uid != ::geteuid()) return;
  if (st.st_gid != folder.st_gid) {
    [[maybe_unused]] int grouped = ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
  }
  mode_t mode = S_IRUSR | S_IWUSR;
  for (const int shift : {3, 6}) {
    if (folder.st_mode & (S_IRUSR >> shift)) mode |= S_IRUSR >> shift;
    if (folder.st_mode & (S_IWUSR >> shift)) mode |= (S_IRUSR | S_IWUSR) >> shift;
  }
  if ((st.st_mode & 07777) != mode) {
    [[maybe_unused]] int shared = ::fchmod(fd, mode);
  }
}

}  // namespace

int open_name_to_read(int folder_fd) {
  const int fd =
      ::openat(folder_fd, kName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && name_file_shape(st) && bits_allow(st, S_IRUSR)) return fd;
  ::close(fd);
  return -1;
}

NameFile open_name_to_lock(int folder_fd) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  NameFile name;
  name.fd = ::openat(folder_fd, kName.c_str(), kFlags | O_RDWR | O_CREAT, 0666);
  if (name.fd < 0 && errno == EACCES) {
    name.refused = errno;
    name.fd = ::openat(folder_fd, kName.c_str(), kFlags | O_RDONLY);
  }
  if (name.fd < 0) return name;
  struct stat st, folder;
  if (::fstat(name.fd, &st) != 0 || !name_file_shape(st) || ::fstat(folder_fd, &folder) != 0) {
    ::close(name.fd);
    name.fd = -1;
    return name;
  }
  share_like_the_folder(name.fd, st, folder);
  name.writable = name.refused == 0 && ::fstat(name.fd, &st) == 0 && bits_allow(st, S_IWUSR);
  return name;
}

}  // namespace dkt
