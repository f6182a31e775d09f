/*
 * Starts a child process with posix_spawn, with its standard output and standard error each sent
 * into a pipe, and gives the read ends back to the caller. The constructor finds the program in
 * the PATH of the child's environment, rejects arguments with a NUL, builds argv and envp, opens
 * close-on-exec pipes and spawns. The caller takes the read ends, reads them to the end
 * (read_all), then calls wait. Destroying the object closes any read end nobody took, but does not
 * wait for the child.
 */
#include "src/sidecar/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "src/commands/reply.hpp"

namespace dkt::desktop {

namespace {

// Needs a regular file that stat can reach and that access says this process may execute, so a
// directory with its x bits set is skipped.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks a bare name up the way the child's own exec would, in the PATH it is given.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::map<std::string, std::string>& env) {
  // A name with any slash, relative or absolute, is used as given and not checked here; if it does
  // not exist, posix_spawn fails.
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::string_view rest = it == env.end() ? std::string_view("/usr/bin:/bin") : it->second;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    // An empty PATH piece stands for the current directory, so the bare name itself is tried: PATH
    // "/a::/b" tries "/a/prog", then "prog", then "/b/prog".
    std::string candidate = piece.empty() ? program : std::string(piece) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Sets the descriptor to -1 so that a later call, such as the destructor's, closes nothing twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

StartedChild::StartedChild(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, ChildInput input) {
  auto resolved = resolve_program(program, env);
  if (!resolved) throw CommandError("spawn subprocess");
  // A NUL would cut the argument short: "2024-01\0x" must not reach the child as "2024-01".
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (std::any_of(args.begin(), args.end(), has_nul)) throw CommandError("spawn subprocess");
  for (const auto& [key, value] : env) {
    if (has_nul(key) || has_nul(value)) throw CommandError("spawn subprocess");
  }

  // argv and envp point into the buffers of these string vectors, so the vectors must outlive
  // posix_spawn and must not grow once the pointers are taken.
  std::vector<std::string> env_items;
  for (const auto& [key, value] : env) env_items.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& item : env_items) envp.push_back(item.data());
  envp.push_back(nullptr);
  // argv[0] is the program as the caller gave it, not the resolved path.
  std::vector<std::string> argv_items{program};
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& item : argv_items) argv.push_back(item.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of other children; the dup2 file actions make new
  // descriptors 1 and 2 that lack the flag, so the child keeps them.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw CommandError("spawn subprocess");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw CommandError("spawn subprocess");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With ChildInput::inherit, descriptor 0 stays whatever this process has.
  if (input == ChildInput::empty) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child starts with default signal handling, whatever this program blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Both write ends are already closed here, so once the child exits the reader gets end of file
  // instead of blocking.
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  if (rc != 0) {
    close_fd(out_);
    close_fd(err_);
    throw CommandError("spawn subprocess");
  }
}

// A child that was never waited for is left running, as after a failed read of its output.
StartedChild::~StartedChild() {
  close_fd(out_);
  close_fd(err_);
}

// Ownership moves to the caller; -1 stays behind, so a second take returns -1 and the destructor
// skips that descriptor.
int StartedChild::take_stdout() {
  return std::exchange(out_, -1);
}
int StartedChild::take_stderr() {
  return std::exchange(err_, -1);
}

int StartedChild::wait() {
  int status = 0;
  // Retries after EINTR; any other waitpid failure, such as a child that was already reaped,
  // throws.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw CommandError("wait for subprocess");
  }
  return status;
}

std::string read_all(int fd, const std::function<void(std::string_view)>& on_piece) {
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like end of file, so the text read so far is still returned.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (on_piece) on_piece({buf, static_cast<size_t>(n)});
  }
  ::close(fd);
  return text;
}

std::string exit_status_text(int wait_status) {
  // For example, a child killed by signal 9 gives "signal: 9 (SIGKILL)", and one that exited with
  // 2 gives "exit status: 2".
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* name = ::sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? " (SIG" + std::string(name) + ")" : "");
  }
  return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

// A child ended by a signal is never counted as a zero exit.
bool exited_zero(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

}  // namespace dkt::desktop
