#include "processing/folder_lock.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

bool in_my_groups(gid_t gid) {
  if (gid == ::getegid()) return true;
  gid_t groups[256];
  const int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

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

// `.dkt-lock` in the locked folder, opened without following a link (and without waiting on a
// pipe), when it has the shape of a name file and its bits let this user read it; -1 otherwise.
int open_name_to_read(int folder_fd) {
  const int fd =
      ::openat(folder_fd, kName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && name_file_shape(st) && bits_allow(st, S_IRUSR)) return fd;
  ::close(fd);
  return -1;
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

struct NameFile {
  int fd = -1;
  bool writable = false;  // the holder's name may be kept there
  int refused = 0;        // why it could not be opened for writing
};

// `.dkt-lock` opened to lock (made when missing), on the same terms; for writing where that
// may be, else for reading, which a local lock takes just as well. The holder's name is written
// only where the file's bits let this user write it.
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
  while (detail::lock_folder(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (lock_fd == folder_fd_ && cannot_lock_folders(errno)) {
      lock_fd = lock_name_file(folder, errno);
      continue;
    }
    // A network file system locks only a file open for writing.
    if (errno == EBADF && lock_fd == name_fd_ && name_refused_) fail(folder, name_refused_);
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
}

int FolderLock::lock_name_file(const fs::path& folder, int folder_err) {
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
      name_refused_(other.name_refused_) {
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

std::function<void(const std::string&)> warn_line(std::ostream& out) {
  return [&out](const std::string& message) { out << "[warn] " << message << "\n" << std::flush; };
}

}  // namespace dkt
