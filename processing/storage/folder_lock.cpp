#include "processing/storage/folder_lock.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "processing/errors.hpp"
#include "processing/storage/folder_leftovers.hpp"
#include "processing/storage/lock_name_file.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);
// What the holder wrote about itself; a plain phrase when it wrote nothing (yet) or the file
// is not one to read.
std::string holder_of(int folder_fd) {
  std::string text;
  if (const int fd = open_name_to_read(folder_fd); fd >= 0) {
    char buffer[kNameMax];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    ::close(fd);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text.empty() ? "another run (cannot tell which)" : text::sanitize_utf8(text);
}

// The name only words the messages of runs that wait; a failed write costs nothing else.
void write_name(int fd, const std::string& self) {
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] ssize_t written = ::pwrite(fd, self.data(), self.size(), 0);
}

std::string seconds(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
}

OSError cannot_lock(const fs::path& folder, int err) {
  return OSError("cannot lock " + folder.string() + ": " + std::system_category().message(err));
}

// What flock answers on a folder whose file system takes no such lock there.
bool cannot_lock_folders(int err) {
  return err == EBADF || err == ENOLCK || err == EOPNOTSUPP || err == EINVAL;
}

// A network file system takes a lock on a folder in this computer's kernel alone, where no
// other computer sees it, while a lock on a file open for writing is taken at the server.
bool on_network(int folder_fd) {
  switch (detail::file_system_type(folder_fd)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
      return true;
  }
  return false;
}

long statfs_type(int fd) {
  struct statfs st;
  return ::fstatfs(fd, &st) == 0 ? static_cast<long>(st.f_type) : 0;
}

}  // namespace

namespace detail {
int (*lock_folder)(int fd, int operation) = ::flock;
long (*file_system_type)(int fd) = statfs_type;
}  // namespace detail

FolderLock::FolderLock(const fs::path& folder, std::string_view program,
                       std::chrono::milliseconds wait,
                       const std::function<void(const std::string&)>& waiting) {
  folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw cannot_lock(folder, errno);
  }
  // On a network file system, and where a folder takes no lock at all, every writer locks
  // the name file instead, so they still exclude each other.
  int lock_fd = on_network(folder_fd_) ? lock_name_file(folder, EOPNOTSUPP) : folder_fd_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool told = false;
  while (!take(folder, lock_fd)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string holder = holder_of(folder_fd_);
      release();
      throw TimeoutError("data folder is busy: " + holder +
                         " is still changing it; gave up after " + seconds(wait));
    }
    if (!told && waiting) {
      waiting("data folder is busy: " + holder_of(folder_fd_) + " is changing it; waiting up to " +
              seconds(wait));
      told = true;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (name_fd_ < 0) {
    const NameFile name = open_name_to_lock(folder_fd_);
    if (name.writable) {
      name_fd_ = name.fd;
      name_writable_ = true;
    } else if (name.fd >= 0) {
      ::close(name.fd);
    }
  }
  if (name_writable_)
    write_name(name_fd_, std::string(program) + " (pid " + std::to_string(::getpid()) + ")\n");
  clear_leftovers(folder);
  clear_lock_replacement(folder_fd_, detail::lock_folder);
}

bool FolderLock::take(const fs::path& folder, int& lock_fd) {
  for (;;) {
    int err = detail::lock_folder(lock_fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (err == EINTR) continue;
    if (err == 0 && (lock_fd == folder_fd_ || names_lock_file(folder_fd_, name_fd_))) return true;
    if (lock_fd == folder_fd_ && cannot_lock_folders(err)) {
      lock_fd = lock_name_file(folder, err);
      continue;
    }
    // A network file system locks only a file open for writing: where this account may not
    // write the name file, one it may write takes its place.
    if (lock_fd == name_fd_ && name_refused_ && (err == EBADF || err == EACCES)) {
      const int replaced = replace_lock_file(folder_fd_, name_fd_, detail::lock_folder);
      err = replaced < 0 ? errno : 0;
      if (err == 0) {
        ::close(name_fd_);
        lock_fd = name_fd_ = replaced;
        name_writable_ = true;
        name_refused_ = 0;
        return true;
      }
      if (err != EWOULDBLOCK && err != ESTALE) fail_unwritable(folder, err);
    }
    if (err == EWOULDBLOCK) return false;
    // Replaced or removed since it was opened: the file the folder names now is the lock.
    if (lock_fd == name_fd_ && (err == 0 || err == ESTALE)) {
      ::close(name_fd_);
      name_fd_ = -1;
      lock_fd = lock_name_file(folder, folder_err_);
      continue;
    }
    fail(folder, err);
  }
}

int FolderLock::lock_name_file(const fs::path& folder, int folder_err) {
  folder_err_ = folder_err;
  const NameFile name = open_name_to_lock(folder_fd_);
  if (name.fd < 0) fail(folder, folder_err);
  name_fd_ = name.fd;
  name_writable_ = name.writable;
  name_refused_ = name.refused;
  return name_fd_;
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : folder_fd_(other.folder_fd_),
      name_fd_(other.name_fd_),
      name_writable_(other.name_writable_),
      name_refused_(other.name_refused_),
      folder_err_(other.folder_err_) {
  other.folder_fd_ = -1;
  other.name_fd_ = -1;
  other.name_writable_ = false;
}

FolderLock::~FolderLock() {
  // The name goes first, while the lock is still held, so that no later waiter names a run
  // that has ended and no later holder's name is cut.
  if (name_writable_) {
    [[maybe_unused]] int emptied = ::ftruncate(name_fd_, 0);
  }
  release();
}

void FolderLock::release() {
  if (name_fd_ >= 0) ::close(name_fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
  folder_fd_ = name_fd_ = -1;
  name_writable_ = false;
}

void FolderLock::fail(const fs::path& folder, int err) {
  release();
  throw cannot_lock(folder, err);
}

void FolderLock::fail_unwritable(const fs::path& folder, int err) {
  release();
  throw OSError("cannot lock " + folder.string() + ": " +
                (folder / std::string(kLockFileName)).string() +
                " is another account's, and this one may neither write it nor put a file of its "
                "own in its place (" +
                std::system_category().message(err) +
                "); have that account or root remove it while nothing uses the folder");
}

std::function<void(const std::string&)> warn_line(std::ostream& out) {
  return [&out](const std::string& message) { out << "[warn] " << message << "\n" << std::flush; };
}

}  // namespace dkt
