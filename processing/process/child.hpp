// Child processes without a shell: argument vector, captured stdout and stderr, a time-out
// that stops the child, an optional environment, and optional line-by-line stdout delivery.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dkt::process {

struct Options {
  std::optional<std::chrono::milliseconds> timeout;
  // Replaces the whole environment when set.
  std::optional<std::map<std::string, std::string>> env;
  // Called for each stdout line (without its "\n") as it arrives; stdout is still kept.
  std::function<void(const std::string&)> on_stdout_line;
  std::string stdin_text;
};

struct Result {
  // Exit status, or -signal when the child was killed by a signal.
  int status = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Throws dkt::FileNotFoundError when the program cannot be found or started.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// The current environment as a map.
std::map<std::string, std::string> current_env();

}  // namespace dkt::process
