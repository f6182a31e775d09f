// Runs a built program as a real child process with a chosen environment and captures its
// output and exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// The process environment, read to build the child's.
extern char** environ;

namespace dkt::test {

// status stays -1 when the spawn fails; it holds the exit code after a normal exit and the negated
// signal number after a kill, e.g. -9 for SIGKILL.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `env` entries are added to (or replace) the current environment.
inline ProgramRun run_program(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env = {}) {
  // The capture files sit in a temporary folder that is read before it is removed on return.
  TempDir io;
  auto out_path = io / "out", err_path = io / "err";
  std::map<std::string, std::string> merged;
  // Entries without '=' are dropped; the map keeps one value per name, so `env` overwrites
  // inherited values.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Copies give non-const buffers for the char* arrays, which must stay alive until the spawn.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null, so a child that reads it sees end of file at once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ProgramRun run;
  // posix_spawn does not search PATH, so argv[0] must be a path such as bin() gives.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

inline std::string bin(const std::string& name) {
  return std::string(DKT_BIN_DIR) + "/" + name;
}

// The last line of a program's standard output.
inline std::string last_line(const std::string& out) {
  // Only one trailing newline is dropped: "a\nb\n" gives "b", "a\n\n" gives "", and text without a
  // newline is returned whole.
  std::string s = out;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

}  // namespace dkt::test
