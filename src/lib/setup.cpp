#include "src/lib/setup.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/sidecar/command.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<fs::path> first_holding(const std::vector<fs::path>& candidates,
                                      const std::string& name) {
  for (const auto& dir : candidates) {
    if (entry_exists(dir / name)) return dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    fs::path candidate = piece.empty() ? fs::path(name) : fs::path(piece) / name;
    if (is_regular(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

SidecarPaths locate_sidecar_paths(const StartDirs& dirs) {
  SidecarPaths paths;
  const fs::path& exe = dirs.executable;
  const fs::path& cwd = dirs.current;

  std::vector<fs::path> sidecar_candidates{exe, exe / ".."};
  if (dirs.resource) sidecar_candidates.push_back(*dirs.resource);
  paths.sidecar_dir = first_holding(sidecar_candidates, kProcessMonthSidecar);

  std::vector<fs::path> script_roots;
  if (dirs.resource) script_roots.push_back(*dirs.resource);
  for (const fs::path& root : {cwd, exe, exe / "..", exe / ".." / "..", exe / ".." / ".." / "..",
                               cwd / "..", cwd / ".." / ".."}) {
    script_roots.push_back(root);
  }
  std::vector<fs::path> script_candidates;
  for (const auto& root : script_roots) script_candidates.push_back(root / "scripts");
  paths.scripts_dir =
      first_holding(script_candidates, kProcessMonthScript).value_or(cwd / "scripts");

  for (const char* name : {kInterpreterPreferred, kInterpreterPlain}) {
    if (find_on_path(name)) {
      paths.interpreter_bin = name;
      break;
    }
  }

  if (dirs.resource) {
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
  if (ec) throw RuntimeError("get cwd");

  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  dirs.executable = (ec || !exe.has_parent_path()) ? dirs.current : exe.parent_path();

  // An installed program keeps its resources in the shared-data folder beside its bin folder.
  fs::path resource = dirs.executable / ".." / "share" / "ducatly";
  if (is_dir(resource)) dirs.resource = resource;
  return dirs;
}

RuntimeError error_no_config_dir() {
  return RuntimeError("could not resolve app config dir");
}

}  // namespace dkt::desktop
