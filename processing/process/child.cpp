/*
 * Runs an external program as a child process and collects its exit status and output. The name is
 * resolved on PATH, and the child is spawned in a process group of its own with pipes for its
 * standard streams. A poll loop then feeds its input and drains both outputs until they close or
 * the deadline passes. Afterwards the child is reaped, and it is killed with its group if it ran
 * past the time-out. Standard output can go to a callback line by line, with any unterminated last
 * line handed over after the reap.
 */
#include "processing/process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "processing/errors.hpp"

// Passed to posix_spawn when no environment is given, and read by current_env.
extern char** environ;

namespace dkt::process {

namespace {

// Closes on scope exit; -1 means nothing to close.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Both ends are close-on-exec, so the child keeps only the copies dup2 places on descriptors 0
  // to 2. A child that inherited a write end would hold its own output pipe open, and the reader
  // would never see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError(std::string("pipe: ") + std::strerror(errno));
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

// Non-blocking ends let drain read until EAGAIN and let write_input put what fits, so one stream
// never stalls the poll loop.
void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Only a regular file with execute permission counts, so a directory with the program's name on
// PATH is passed over.
bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program a name means: a name with a slash as it is, any other looked up on PATH.
std::string resolve_program(const std::string& name, const std::string& path_var) {
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
  } else if (!name.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t end = path_var.find(':', start);
      std::string dir = path_var.substr(start, end == std::string::npos ? end : end - start);
      // An empty PATH entry means the current directory: with PATH "/usr/bin:" the second try is
      // "./name".
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + name;
      if (is_executable_file(candidate)) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Also reached for an empty name and for a slashed name that is not executable.
  throw FileNotFoundError("No such file or directory: " + name);
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    // A write to a pipe with no reader leaves SIGPIPE pending for this thread. It is taken here
    // with a zero wait, so restoring the mask does not deliver it.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The mask calls may change errno, and the caller reads it to tell EPIPE from EAGAIN.
  errno = saved;
  return written;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal reports its negative, so SIGKILL gives -9.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

// The PATH a program name is looked up on.
std::string search_path(const Options& options) {
  std::string path_var;
  if (options.env) {
    auto it = options.env->find("PATH");
    if (it != options.env->end()) path_var = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path_var = p;
  }
  // Used when PATH is unset, empty, or missing from a given environment.
  return path_var.empty() ? "/usr/local/bin:/usr/bin:/bin" : path_var;
}

// The child's standard streams; its input is a pipe only when there is text to feed it.
struct Pipes {
  explicit Pipes(bool feed_stdin) : feed_stdin(feed_stdin) {
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    if (feed_stdin) make_pipe(in_r, in_w);
  }
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  const bool feed_stdin;
};

// Starts the program with the pipes as its standard streams, in a process group of its own,
// so a time-out stops whatever the child started too, and with default signal handling
// whatever this process has blocked or ignored.
pid_t spawn(const std::string& program, const std::vector<std::string>& argv,
            const Options& options, Pipes& pipes) {
  std::vector<char*> child_argv;
  for (const auto& a : argv) child_argv.push_back(const_cast<char*>(a.c_str()));
  child_argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  std::vector<char*> child_env;
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_entries.push_back(k + "=" + v);
    // Pointers are taken only after every entry is built, so a reallocation of env_entries cannot
    // move them.
    for (auto& e : env_entries) child_env.push_back(e.data());
    child_env.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes.feed_stdin) {
    posix_spawn_file_actions_adddup2(&actions, pipes.in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, pipes.out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err_w.fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_set, default_set;
  sigemptyset(&empty_set);
  sigemptyset(&default_set);
  sigaddset(&default_set, SIGPIPE);
  sigaddset(&default_set, SIGINT);
  sigaddset(&default_set, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty_set);
  posix_spawnattr_setsigdefault(&attr, &default_set);
  // Group id 0 makes the child's pid its group id, so kill(-pid) reaches the child and everything
  // it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, child_argv.data(),
                             options.env ? child_env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno.
    throw FileNotFoundError(std::string(std::strerror(rc)) + ": " + argv[0]);
  }
  // The parent's copies of the child's ends are closed. While the parent still held a write end,
  // reading its output would never reach end of file.
  pipes.out_w.reset();
  pipes.err_w.reset();
  pipes.in_r.reset();
  return pid;
}

using Clock = std::chrono::steady_clock;

// The child's output read and its input written until both output pipes close or the time
// runs out; its standard output is handed on line by line as the lines complete.
class Exchange {
 public:
  Exchange(const Options& options, Pipes& pipes, Result& result)
      : options_(options), pipes_(pipes), result_(result) {
    set_nonblocking(pipes.out_r.fd);
    set_nonblocking(pipes.err_r.fd);
    if (pipes.feed_stdin) set_nonblocking(pipes.in_w.fd);
  }

  void run(Clock::time_point deadline) {
    Pipes& p = pipes_;
    // Only the output pipes keep the loop going. Input not yet written when both close is dropped.
    while (p.out_r.fd >= 0 || p.err_r.fd >= 0) {
      pollfd fds[3];
      int count = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      if (p.out_r.fd >= 0) fds[out_i = count++] = {p.out_r.fd, POLLIN, 0};
      if (p.err_r.fd >= 0) fds[err_i = count++] = {p.err_r.fd, POLLIN, 0};
      if (p.in_w.fd >= 0) fds[in_i = count++] = {p.in_w.fd, POLLOUT, 0};

      int wait_ms = -1;
      if (options_.timeout) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          result_.timed_out = true;
          break;
        }
        // The extra millisecond keeps poll from waking just before the deadline and spinning. With
        // 1.5 ms left, the cast gives 1 and poll waits 2. The cap keeps the value within int.
        wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
      }
      const int ready = ::poll(fds, count, wait_ms);
      // Any other poll failure ends the exchange, and reap still collects the status.
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) continue;
      // Nonzero revents include a hang-up, so a closed pipe is drained to end of file and dropped
      // from the set.
      if (out_i >= 0 && fds[out_i].revents) {
        drain(p.out_r, result_.out);
        deliver_lines(false);
      }
      if (err_i >= 0 && fds[err_i].revents) drain(p.err_r, result_.err);
      if (in_i >= 0 && fds[in_i].revents) write_input();
    }
  }

  void deliver_lines(bool at_end) {
    if (!options_.on_stdout_line) return;
    for (;;) {
      // result_.out keeps all output, and line_start_ marks what is delivered. With "ab\ncd", "ab"
      // goes out, line_start_ becomes 3, and "cd" waits for more input or the end.
      const size_t nl = result_.out.find('\n', line_start_);
      if (nl == std::string::npos) break;
      options_.on_stdout_line(result_.out.substr(line_start_, nl - line_start_));
      line_start_ = nl + 1;
    }
    if (at_end && line_start_ < result_.out.size()) {
      options_.on_stdout_line(result_.out.substr(line_start_));
      line_start_ = result_.out.size();
    }
  }

 private:
  void drain(Fd& fd, std::string& sink) {
    for (;;) {
      // The pipe is read until EAGAIN. End of file or any other error closes the descriptor, which
      // removes it from the next poll.
      const ssize_t got = ::read(fd.fd, buffer_, sizeof buffer_);
      if (got > 0) {
        sink.append(buffer_, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();
      return;
    }
  }

  void write_input() {
    const std::string& text = options_.stdin_text;
    // stdin_pos_ carries partial writes over to the next POLLOUT.
    const ssize_t put =
        write_no_sigpipe(pipes_.in_w.fd, text.data() + stdin_pos_, text.size() - stdin_pos_);
    if (put > 0) stdin_pos_ += static_cast<size_t>(put);
    // Closing the input once it is all written gives the child end of file. Closing it on EPIPE
    // stops further tries when the child has gone.
    if ((put < 0 && errno != EAGAIN && errno != EINTR) || stdin_pos_ >= text.size())
      pipes_.in_w.reset();
  }

  const Options& options_;
  Pipes& pipes_;
  Result& result_;
  size_t stdin_pos_ = 0;
  size_t line_start_ = 0;  // start of the stdout line not yet delivered
  char buffer_[65536];
};

// The child's status once its pipes closed. The pipes can close before the child ends; the
// time-out still holds for the wait, and a child past it is killed with its process group.
void reap(pid_t pid, const Options& options, Clock::time_point deadline, Pipes& pipes,
          Result& result) {
  int early_status = 0;
  bool reaped = false;
  // This loop runs only with a time-out; without one, the status comes from the blocking wait
  // below. It checks the child with WNOHANG every 10 ms until it ends or the deadline passes.
  while (!result.timed_out && options.timeout) {
    const pid_t done = ::waitpid(pid, &early_status, WNOHANG);
    // A waitpid failure other than EINTR stops the loop, and wait_child then tries again.
    if (done == pid || (done < 0 && errno != EINTR)) {
      reaped = done == pid;
      break;
    }
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    ::poll(nullptr, 0, 10);
  }
  // The second kill reaches the child by its pid even if it has left its group.
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Closing the ends still open means a child that is still writing gets EPIPE or SIGPIPE instead
  // of blocking on a full pipe during the wait.
  pipes.in_w.reset();
  pipes.out_r.reset();
  pipes.err_r.reset();
  if (reaped) {
    result.status = decode_status(early_status);
  } else {
    result.status = wait_child(pid);
  }
}

}  // namespace

std::map<std::string, std::string> current_env() {
  std::map<std::string, std::string> env;
  // Entries without '=' are skipped, and for a repeated name the first value stays, since emplace
  // does not overwrite.
  for (char** p = environ; p && *p; ++p) {
    const std::string entry(*p);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw FileNotFoundError("No program given");
  const std::string program = resolve_program(argv[0], search_path(options));
  // Empty stdin_text gives the child /dev/null as its input.
  Pipes pipes(!options.stdin_text.empty());
  const pid_t pid = spawn(program, argv, options, pipes);
  Result result;
  // Without a time-out the deadline is the clock's maximum and is never reached.
  const auto deadline =
      options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  Exchange exchange(options, pipes, result);
  exchange.run(deadline);
  reap(pid, options, deadline, pipes, result);
  // This call comes after the reap, once all output is read, so a last line without a newline is
  // delivered once.
  exchange.deliver_lines(true);
  return result;
}

}  // namespace dkt::process
