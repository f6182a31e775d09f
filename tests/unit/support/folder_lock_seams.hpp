// Stand-ins for the file systems a data folder's lock meets, through FolderLock's seams: one
// that locks no folder, one of a given type, and NFS, whose server locks only a file open for
// writing; and the checks the lock tests share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "processing/errors.hpp"
#include "processing/storage/folder_lock.hpp"

namespace dkt::test {

// Stands for a file system that takes no lock on a folder: flock on one fails so.
class FoldersTakeNoLock {
 public:
  explicit FoldersTakeNoLock(int err) {
    refusal = err;
    detail::lock_folder = &refuse_folders;
  }
  ~FoldersTakeNoLock() { detail::lock_folder = ::flock; }
  FoldersTakeNoLock(const FoldersTakeNoLock&) = delete;
  FoldersTakeNoLock& operator=(const FoldersTakeNoLock&) = delete;

 private:
  static int refuse_folders(int fd, int operation) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = refusal;
      return -1;
    }
    return ::flock(fd, operation);
  }
  static inline int refusal = 0;
};

// Stands for a folder on a file system of the given type (statfs's f_type).
class OnFileSystem {
 public:
  explicit OnFileSystem(long type) : saved_(detail::file_system_type) {
    kind = type;
    detail::file_system_type = [](int) { return kind; };
  }
  ~OnFileSystem() { detail::file_system_type = saved_; }
  OnFileSystem(const OnFileSystem&) = delete;
  OnFileSystem& operator=(const OnFileSystem&) = delete;

 private:
  long (*saved_)(int);
  static inline long kind = 0;
};

// Stands for NFS's locks as well: an exclusive lock only on a file open for writing, refused
// with `refusal` (EBADF as NFS answers, EACCES as an SMB server may) on one open for reading.
class NetworkLocks {
 public:
  explicit NetworkLocks(int err = EBADF) {
    refusal = err;
    detail::lock_folder = &lock;
  }
  ~NetworkLocks() { detail::lock_folder = ::flock; }
  NetworkLocks(const NetworkLocks&) = delete;
  NetworkLocks& operator=(const NetworkLocks&) = delete;

 private:
  static int lock(int fd, int operation) {
    if ((operation & LOCK_EX) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
      errno = refusal;
      return -1;
    }
    return ::flock(fd, operation);
  }
  OnFileSystem nfs_{NFS_SUPER_MAGIC};
  static inline int refusal = EBADF;
};

// Runs `check` where the name file is the lock: on a file system that locks no folder, and
// on NFS.
inline void where_the_name_file_is_the_lock(const std::function<void(bool network)>& check) {
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "on NFS" : "where folders take no lock");
    std::optional<FoldersTakeNoLock> no_folder_locks;
    std::optional<NetworkLocks> nfs;
    if (network) {
      nfs.emplace();
    } else {
      no_folder_locks.emplace(ENOLCK);
    }
    check(network);
  }
}

// Whether another open of `path` could lock it now.
inline bool lockable(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A second writer, while the folder is held, gives up after its short wait naming `holder`.
inline void expect_second_gives_up(const std::filesystem::path& folder, const std::string& holder) {
  try {
    FolderLock second(folder, "dkt-edits", std::chrono::milliseconds(100));
    ADD_FAILURE() << "the second lock was taken";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()),
              "data folder is busy: " + holder + " is still changing it; gave up after 0 s");
  }
}

}  // namespace dkt::test
