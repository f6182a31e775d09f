/*
 * Resolves where this process starts from and fills the application's states. current_start_dirs
 * reads the working folder and the executable's folder, locate_sidecar_paths probes fixed
 * candidate lists beneath them, and setup_app stores the found paths and the loaded settings in
 * AppStates before pointing the CommandContext at them. Each search takes the first candidate that
 * exists, so the order of each list is its priority. Filesystem probes use the error_code
 * overloads, so an unreadable path counts as absent instead of throwing.
 */
#include "src/lib/setup.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "processing/storage/durable_files.hpp"
#include "src/commands/local_data_commands.hpp"
#include "src/config/config_file.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/sidecar/command.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Returns the first folder in list order that has an entry called `name`, whether file or folder;
// an empty list or no match gives nothing.
std::optional<fs::path> first_holding(const std::vector<fs::path>& candidates,
                                      const std::string& name) {
  for (const auto& dir : candidates) {
    if (entry_exists(dir / name)) return dir;
  }
  return std::nullopt;
}

}  // namespace

SidecarPaths locate_sidecar_paths(const StartDirs& dirs) {
  SidecarPaths paths;
  const fs::path& exe = dirs.executable;
  const fs::path& cwd = dirs.current;

  // The executable's folder is tried first, then its parent, then the resource folder; sidecar_dir
  // stays empty when none holds the sidecar.
  std::vector<fs::path> sidecar_candidates{exe, exe / ".."};
  if (dirs.resource) sidecar_candidates.push_back(*dirs.resource);
  paths.sidecar_dir = first_holding(sidecar_candidates, kProcessMonthSidecar);

  std::vector<fs::path> script_candidates;
  if (dirs.resource) script_candidates.push_back(*dirs.resource / "scripts");
  // Resource scripts come first, then the working folder, up to three levels above the executable,
  // then two above the working folder; e.g. an executable in build/bin run from the project root
  // finds scripts/ in the working folder on the first try.
  for (const fs::path& root : {cwd, exe, exe / "..", exe / ".." / "..", exe / ".." / ".." / "..",
                               cwd / "..", cwd / ".." / ".."}) {
    script_candidates.push_back(root / "scripts");
  }
  // Unlike the sidecar folder, scripts_dir is never empty: when no candidate holds the script it
  // falls back to scripts under the working folder.
  paths.scripts_dir =
      first_holding(script_candidates, kProcessMonthScript).value_or(cwd / "scripts");

  // Only the command name is stored, not a resolved path; interpreter_bin stays empty when neither
  // name is found on the search path.
  for (const char* name : {kInterpreterPreferred, kInterpreterPlain}) {
    if (find_on_path(name)) {
      paths.interpreter_bin = name;
      break;
    }
  }

  if (dirs.resource) {
    // The two tool folder names are tried in this order, and only a bin folder that exists is
    // taken.
    for (const char* tools : {"poppler-win", "poppler-mac"}) {
      fs::path candidate = *dirs.resource / tools / "bin";
      if (entry_exists(candidate)) {
        paths.bundled_bin_dir = candidate;
        break;
      }
    }
  }
  return paths;
}

StartDirs current_start_dirs() {
  StartDirs dirs;
  std::error_code ec;
  dirs.current = fs::current_path(ec);
  // The working folder also stands in for the executable's folder, so its failure is the one error
  // this function raises.
  if (ec) throw CommandError("get cwd");

  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read or has no parent, the executable's folder becomes the
  // working folder.
  dirs.executable = (ec || !exe.has_parent_path()) ? dirs.current : exe.parent_path();

  // An installed program keeps its resources in the shared-data folder beside its bin folder.
  fs::path resource = dirs.executable / ".." / "share" / "ducatly";
  if (is_dir(resource)) dirs.resource = resource;
  return dirs;
}

void setup_app(AppStates& states, CommandContext& context, const SetupPlatform& platform) {
  // Start folders come from the platform hook so tests can supply their own; the context keeps
  // pointers into `states`, which must therefore outlive it.
  states.sidecars = locate_sidecar_paths(platform.start_dirs());
  context.sidecars = &states.sidecars;

  // An unset config_dir hook falls back to app_config_dir; nothing from either stops setup here.
  auto config_dir = platform.config_dir ? platform.config_dir() : app_config_dir();
  if (!config_dir) throw error_no_config_dir();
  // A folder that cannot be made shows later, when a save fails. A new one is on the disk in
  // its parent before config.json is published in it.
  make_folders(*config_dir);
  fs::path config_file = *config_dir / "config.json";
  // If read_config_file throws, states.config stays empty and context.config is never set.
  states.config.emplace(config_file, read_config_file(config_file));
  context.config = &*states.config;
  // The page asks for the bundle first thing; it is made while the page loads.
  if (auto folder = config_snapshot(*states.config).data_folder) {
    states.bundle_prefetch.start(*folder / "dashboard_data.json", bundle_reply_text);
  }
  context.bundle_prefetch = &states.bundle_prefetch;
}

CommandError error_no_config_dir() {
  return CommandError("could not resolve app config dir");
}

}  // namespace dkt::desktop
