// A started child whose standard output and standard error the caller reads from pipes
// itself, for runs that handle output line by line while another thread drains the rest.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dkt::desktop {

enum class ChildInput { inherit, empty };

class StartedChild {
 public:
  // The program is a path, or a bare name looked up in env's PATH. Throws CommandError
  // ("spawn subprocess") when it cannot be found or started.
  StartedChild(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, ChildInput input);
  ~StartedChild();
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;

  // The read ends; whoever takes one closes it.
  int take_stdout();
  int take_stderr();

  // The raw wait status; throws CommandError ("wait for subprocess").
  int wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The whole content of a stream read to its end in 8 KiB pieces, each also handed to
// `on_piece` as it arrives; a read failure ends it. Closes the descriptor.
std::string read_all(int fd, const std::function<void(std::string_view)>& on_piece = {});

// "exit status: <code>", or "signal: <n> (SIG<NAME>)" for a child ended by a signal.
std::string exit_status_text(int wait_status);
bool exited_zero(int wait_status);

}  // namespace dkt::desktop
