// One writer at a time in a data folder: an advisory lock on the folder itself, held for a run's
// whole read-change-write, so nothing put into the folder can take its place. The holder names
// itself (program and pid) in the folder's `.dkt-lock` only while that is a plain file whose
// bits let it write there, never following a link or writing anything else, so that a run kept
// waiting can say whom it waits for; the file is made for every account that may write the
// folder. Where the file system cannot lock a folder, or locks one only in this computer (NFS,
// SMB), every writer locks that file instead, on the same terms, and a lock taken on one the
// folder no longer names is let go and taken again on the one it does; where that lock wants
// a file open for writing and the file is another account's, one of this account's takes its
// place while no run holds it. The holder clears what killed writes of ours left.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "processing/storage/lock_name_file.hpp"

namespace dkt {

namespace fs = std::filesystem;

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
  // Takes the lock on `lock_fd`, or on the file that comes to stand for it: false while
  // another run holds it.
  bool take(const fs::path& folder, int& lock_fd);
  // Locks the name file in place of the folder; an error with `folder_err` when it is no file
  // to lock.
  int lock_name_file(const fs::path& folder, int folder_err);
  void release();
  [[noreturn]] void fail(const fs::path& folder, int err);
  // The name file may be neither written nor replaced by this account.
  [[noreturn]] void fail_unwritable(const fs::path& folder, int err);

  int folder_fd_ = -1;  // holds the lock, unless the name file does
  int name_fd_ = -1;    // `.dkt-lock`, when it holds the lock or the holder's name is kept there
  bool name_writable_ = false;
  int name_refused_ = 0;
  int folder_err_ = 0;  // why the folder itself was not locked, when it was not
};

namespace detail {
// The flock call on a folder or its name file, and the type of the folder's file system
// (statfs's f_type), which tests replace to stand for file systems that lock no folder, or
// lock one only in this computer.
extern int (*lock_folder)(int fd, int operation);
extern long (*file_system_type)(int fd);
}  // namespace detail

// A sidecar's way of telling it waits: a "[warn]" log line on `out`.
std::function<void(const std::string&)> warn_line(std::ostream& out);

}  // namespace dkt
