/*
 * Starts a program detached through a double fork. The middle process forks the real child and
 * exits at once, so the caller reaps only the middle process and the child is re-parented. A
 * close-on-exec pipe reports back: it reaches end-of-file when exec succeeds, or carries the errno
 * of a failed exec or a failed second fork.
 */
#include "src/platform/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace dkt::desktop {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> resolve(const std::string& program) {
  // A name containing a slash is checked as given. Otherwise each PATH entry is tried in order,
  // with an empty entry meaning the current folder.
  if (program.find('/') != std::string::npos) {
    return is_executable_file(program) ? std::optional(program) : std::nullopt;
  }
  const char* value = std::getenv("PATH");
  // An unset PATH acts as one empty entry, so only "./program" is tried.
  std::string_view rest = value ? value : "";
  for (;;) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<int> launch_detached(const std::string& program,
                                   const std::vector<std::string>& args) {
  auto path = resolve(program);
  if (!path) return ENOENT;
  // argv[0] is the name as passed, not the resolved path.
  std::vector<std::string> owned = {program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pid_t middle = ::fork();
  if (middle < 0) {
    int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return saved;
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    ::close(fds[0]);
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      ::execv(path->c_str(), argv.data());
      int error = errno;
      [[maybe_unused]] auto n = ::write(fds[1], &error, sizeof error);
      ::_exit(127);
    }
    if (child < 0) {
      int error = errno;
      [[maybe_unused]] auto n = ::write(fds[1], &error, sizeof error);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  // Only the middle process is awaited, and it exits right after its fork.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  // The read blocks until every write end is closed: the parent's here, the middle's at its exit
  // and the child's at a successful exec. That is why the call returns only after exec.
  while ((n = ::read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // Only a full errno-sized read counts as a failure. End-of-file or a failed read means the
  // program started.
  if (n == static_cast<ssize_t>(sizeof error)) return error;
  return std::nullopt;
}

}  // namespace dkt::desktop
