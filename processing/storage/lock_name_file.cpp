#include "processing/storage/lock_name_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "processing/storage/shared_group.hpp"

namespace dkt {

namespace {

const std::string kName(kLockFileName);
const std::string kReplacement(kLockReplacementName);
constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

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
  NameFile name;
  struct stat st, folder;
  // A file another run put in its place between the open and the look is opened again.
  for (int tries = 0; tries < 100; ++tries) {
    name = {};
    name.fd = ::openat(folder_fd, kName.c_str(), kFlags | O_RDWR | O_CREAT, 0666);
    if (name.fd < 0 && errno == EACCES) {
      name.refused = errno;
      name.fd = ::openat(folder_fd, kName.c_str(), kFlags | O_RDONLY);
    }
    if (name.fd < 0) return name;
    if (::fstat(name.fd, &st) != 0 || st.st_nlink != 0) break;
    ::close(name.fd);
  }
  if (!name_file_shape(st) || ::fstat(folder_fd, &folder) != 0) {
    ::close(name.fd);
    name.fd = -1;
    return name;
  }
  share_like_the_folder(name.fd, st, folder);
  name.writable = name.refused == 0 && ::fstat(name.fd, &st) == 0 && bits_allow(st, S_IWUSR);
  return name;
}

bool names_lock_file(int folder_fd, int fd) {
  struct stat named, open;
  return ::fstatat(folder_fd, kName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

namespace {

// The new file, at the temporary name, locked and set up to replace `.dkt-lock`; -1 with
// errno otherwise.
int made_to_replace(int folder_fd, int (*lock)(int, int)) {
  const int fd = ::openat(folder_fd, kReplacement.c_str(), kFlags | O_RDWR | O_CREAT, 0666);
  struct stat st, at, folder;
  if (fd < 0) {
    // Another account's run made it a moment ago and has yet to share it, or has put it in
    // place since.
    if (errno == EACCES) {
      if (::fstatat(folder_fd, kReplacement.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = ESTALE;
      } else if (at.st_uid != ::geteuid()) {
        errno = EWOULDBLOCK;
      } else {
        errno = EACCES;
      }
    }
    return -1;
  }
  int err = EEXIST;  // what stands there is no file of ours
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_nlink == 0) {
    err = ESTALE;  // a holder cleared it, as what a killed run left, since it was opened
  } else if (name_file_shape(st) && ::fstat(folder_fd, &folder) == 0) {
    // Shared before anything else, so that a run of another account may take it over.
    share_like_the_folder(fd, st, folder);
    // Locked, then still at its name: no other run's replacement is under way, nor a holder's
    // clearing of what a killed one left.
    err = lock(fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
    if (err == 0 && (::fstatat(folder_fd, kReplacement.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
                     at.st_ino != st.st_ino || at.st_dev != st.st_dev))
      err = ESTALE;
  }
  if (err == 0 && ::ftruncate(fd, 0) != 0) err = errno;
  if (err == 0) return fd;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int replace_lock_file(int folder_fd, int old_fd, int (*lock)(int, int)) {
  if (lock(old_fd, LOCK_SH | LOCK_NB) != 0) return -1;
  int fd = made_to_replace(folder_fd, lock);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0 && !names_lock_file(folder_fd, old_fd)) err = ESTALE;
  if (err == 0 && ::renameat(folder_fd, kReplacement.c_str(), folder_fd, kName.c_str()) != 0) {
    err = errno;
    ::unlinkat(folder_fd, kReplacement.c_str(), 0);  // still locked: no other run has it
  }
  if (err != 0 && fd >= 0) ::close(fd);
  lock(old_fd, LOCK_UN);
  errno = err;
  return err == 0 ? fd : -1;
}

void clear_lock_replacement(int folder_fd, int (*lock)(int, int)) {
  const int fd = ::openat(folder_fd, kReplacement.c_str(), kFlags | O_RDWR);
  if (fd < 0) return;
  struct stat st, at;
  if (::fstat(fd, &st) == 0 && name_file_shape(st) && lock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(folder_fd, kReplacement.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
      at.st_ino == st.st_ino && at.st_dev == st.st_dev)
    ::unlinkat(folder_fd, kReplacement.c_str(), 0);
  ::close(fd);
}

}  // namespace dkt
