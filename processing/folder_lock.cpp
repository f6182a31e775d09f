#include "processing/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

// What the holder wrote about itself, or a plain phrase while it has written nothing yet.
std::string holder_of(int fd) {
  char buffer[256];
  ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text.empty() ? "another run" : text::sanitize_utf8(text);
}

void clear_leftovers_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (is_temp_leftover(it->path().filename().native()) && it->is_regular_file(type_ec))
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
bool write_holder(int fd, const std::string& self) {
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, self.data(), self.size(), 0) == static_cast<ssize_t>(self.size());
}

std::string seconds(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s";
}

}  // namespace

FolderLock::FolderLock(const fs::path& folder, std::string_view program,
                       std::chrono::milliseconds wait,
                       const std::function<void(const std::string&)>& waiting) {
  const fs::path file = folder / kLockFileName;
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool told = false;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      throw OSError("cannot lock " + file.string() + ": " + std::system_category().message(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string holder = holder_of(fd_);
      ::close(fd_);
      fd_ = -1;
      throw TimeoutError("data folder is busy: " + holder +
                         " is still changing it; gave up after " + seconds(wait));
    }
    if (!told && waiting) {
      waiting("data folder is busy: " + holder_of(fd_) + " is changing it; waiting up to " +
              seconds(wait));
      told = true;
    }
    std::this_thread::sleep_for(kPoll);
  }
  write_holder(fd_, std::string(program) + " (pid " + std::to_string(::getpid()) + ")\n");
  clear_leftovers(folder);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

FolderLock::~FolderLock() {
  if (fd_ < 0) return;
  // Emptied first, so that no later waiter names a run that has ended.
  [[maybe_unused]] int emptied = ::ftruncate(fd_, 0);
  ::close(fd_);
}

std::function<void(const std::string&)> warn_line(std::ostream& out) {
  return [&out](const std::string& message) { out << "[warn] " << message << "\n" << std::flush; };
}

}  // namespace dkt
