/*
 * Chooses the program and arguments that run an entry script. With a sidecar folder configured and
 * a sidecar known for the script, the result is the built sidecar with no arguments. Otherwise it
 * is the interpreter, with the script's path under scripts_dir as its one argument. Every failure
 * surfaces as a CommandError message.
 */
#include "src/sidecar/command.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace dkt::desktop {

namespace fs = std::filesystem;

namespace {

// Only these two scripts have sidecars; any other script goes to the interpreter even when a
// sidecar folder is set.
std::optional<std::string> sidecar_for(const std::string& script) {
  if (script == kProcessMonthScript) return kProcessMonthSidecar;
  if (script == kEditsScript) return kEditsSidecar;
  return std::nullopt;
}

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

SidecarCommand resolve_sidecar_command(const SidecarPaths& paths, const std::string& script) {
  if (paths.sidecar_dir) {
    if (auto sidecar = sidecar_for(script)) {
      fs::path program = *paths.sidecar_dir / *sidecar;
      // A configured folder that lacks the sidecar is an error; the call does not fall back to the
      // script.
      if (!entry_exists(program)) {
        throw CommandError("sidecar missing for " + script + ": expected at " + program.string());
      }
      return {program.string(), {}};
    }
  }
  // The interpreter is checked before the script's existence, so a missing interpreter is reported
  // first.
  if (!paths.interpreter_bin) throw error_interpreter_missing();
  fs::path script_path = paths.scripts_dir / script;
  if (!entry_exists(script_path)) {
    throw CommandError("script not found: " + script_path.string() +
                       " (resolved scripts_dir=" + paths.scripts_dir.string() + ")");
  }
  return {*paths.interpreter_bin, {script_path.string()}};
}

CommandError error_interpreter_missing() {
  return CommandError(
      "no shell interpreter (bash or sh) was found on PATH and no sidecar program is "
      "installed; install bash or reinstall the application");
}

}  // namespace dkt::desktop
