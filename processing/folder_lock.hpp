// One writer at a time in a data folder: an advisory lock on the folder itself, held for a run's
// whole read-change-write, so nothing put into the folder can take its place. The holder names
// itself (program and pid) in the folder's `.dkt-lock` only while that is a plain file of its
// own, never following a link or writing anything else, so that a run kept waiting can say
// whom it waits for; where the file system cannot lock a folder (NFS), every writer locks that
// file instead, on the same terms. The holder clears the temporary files that a killed write of
// ours left.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace dkt {

namespace fs = std::filesystem;

inline constexpr std::string_view kLockFileName = ".dkt-lock";

class FolderLock {
 public:
  // A big import takes about a minute; a writer waits for a few of them.
  static constexpr std::chrono::seconds kWait{180};

  // Takes the folder, waiting up to `wait`; `waiting` hears once what is said while the folder
  // is busy. Throws TimeoutError naming the holder when the wait runs out, and OSError when the
  // folder cannot be locked, both before anything is changed. A folder that is not there, or
  // is a file, is not locked: nothing can be written into it either.
  FolderLock(const fs::path& folder, std::string_view program,
             std::chrono::milliseconds wait = kWait,
             const std::function<void(const std::string&)>& waiting = {});
  FolderLock(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  void release();
  [[noreturn]] void fail(const fs::path& folder, int err);

  int folder_fd_ = -1;  // holds the lock, unless the name file does
  int name_fd_ = -1;    // `.dkt-lock`, when the holder's name may be kept there
};

namespace detail {
// The flock call on a folder or its name file, which tests replace to stand for a file system
// that cannot lock folders.
extern int (*lock_folder)(int fd, int operation);
}  // namespace detail

// A sidecar's way of telling it waits: a "[warn]" log line on `out`.
std::function<void(const std::string&)> warn_line(std::ostream& out);

}  // namespace dkt
