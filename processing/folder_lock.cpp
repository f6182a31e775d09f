#include "processing/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "processing/errors.hpp"
#include "processing/temp_names.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);
// Longer than any name a holder writes: a bigger file is not one of ours.
constexpr off_t kNameMax = 256;

const std::string kName(kLockFileName);

// `.dkt-lock` in the locked folder, opened without following a link (and without waiting on a
// pipe), when it is a regular file of this user's, of one link and no longer than a name; -1
// otherwise. Nothing else there is read or written.
int open_name_file(int folder_fd, bool to_write) {
  const int flags =
      O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (to_write ? O_RDWR | O_CREAT : O_RDONLY);
  const int fd = ::openat(folder_fd, kName.c_str(), flags, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size <= kNameMax &&
      st.st_uid == ::geteuid())
    return fd;
  ::close(fd);
  return -1;
}

// What the holder wrote about itself; a plain phrase when it wrote nothing (yet) or the file
// is not one to read.
std::string holder_of(int folder_fd) {
  std::string text;
  if (const int fd = open_name_file(folder_fd, false); fd >= 0) {
    char buffer[kNameMax];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    ::close(fd);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text.empty() ? "another run (cannot tell which)" : text::sanitize_utf8(text);
}

void clear_leftovers_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (is_our_temp(it->path().filename().native()) &&
        it->symlink_status(type_ec).type() == fs::file_type::regular)
      ::unlink(it->path().c_str());
  }
}

// Every folder a writer replaces files in.
void clear_leftovers(const fs::path& folder) {
  clear_leftovers_in(folder);
  clear_leftovers_in(folder / "processed");
  std::error_code ec;
  fs::directory_iterator it(folder / "raw", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) clear_leftovers_in(it->path());
  }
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

}  // namespace

namespace detail {
int (*lock_folder)(int fd, int operation) = ::flock;
}  // namespace detail

FolderLock::FolderLock(const fs::path& folder, std::string_view program,
                       std::chrono::milliseconds wait,
                       const std::function<void(const std::string&)>& waiting) {
  folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw cannot_lock(folder, errno);
  }
  int lock_fd = folder_fd_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool told = false;
  while (detail::lock_folder(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (lock_fd == folder_fd_ && cannot_lock_folders(errno)) {
      // Where a folder takes no lock of this kind (NFS wants a file open for writing), every
      // writer locks the name file instead, so they still exclude each other.
      const int err = errno;
      lock_fd = name_fd_ = open_name_file(folder_fd_, true);
      if (lock_fd < 0) fail(folder, err);
      continue;
    }
    if (errno != EWOULDBLOCK) fail(folder, errno);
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
  if (name_fd_ < 0) name_fd_ = open_name_file(folder_fd_, true);
  write_name(name_fd_, std::string(program) + " (pid " + std::to_string(::getpid()) + ")\n");
  clear_leftovers(folder);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : folder_fd_(other.folder_fd_), name_fd_(other.name_fd_) {
  other.folder_fd_ = -1;
  other.name_fd_ = -1;
}

FolderLock::~FolderLock() {
  // The name goes first, while the lock is still held, so that no later waiter names a run
  // that has ended and no later holder's name is cut.
  if (name_fd_ >= 0) {
    [[maybe_unused]] int emptied = ::ftruncate(name_fd_, 0);
  }
  release();
}

void FolderLock::release() {
  if (name_fd_ >= 0) ::close(name_fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
  folder_fd_ = name_fd_ = -1;
}

void FolderLock::fail(const fs::path& folder, int err) {
  release();
  throw cannot_lock(folder, err);
}

std::function<void(const std::string&)> warn_line(std::ostream& out) {
  return [&out](const std::string& message) { out << "[warn] " << message << "\n" << std::flush; };
}

}  // namespace dkt
