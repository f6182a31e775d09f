// Which program runs a sidecar: the built sidecar in the sidecar folder, or in a development
// layout the interpreter with the sidecar's entry script.
#pragma once

#include <string>
#include <vector>

#include "src/commands/reply.hpp"
#include "src/lib/sidecar_paths.hpp"

namespace dkt::desktop {

// Entry scripts of the development layout, and the sidecar programs they stand for.
inline constexpr const char* kProcessMonthScript = "process_month.sh";
inline constexpr const char* kEditsScript = "edits.sh";
inline constexpr const char* kProcessMonthSidecar = "dkt-process_month";
inline constexpr const char* kEditsSidecar = "dkt-edits";

struct SidecarCommand {
  // A path, or a bare name that the child's PATH resolves.
  std::string program;
  std::vector<std::string> args;
};

// Throws CommandError with the message the command answers.
SidecarCommand resolve_sidecar_command(const SidecarPaths& paths, const std::string& script);

CommandError error_interpreter_missing();

}  // namespace dkt::desktop
