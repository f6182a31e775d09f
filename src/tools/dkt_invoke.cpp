// dkt-invoke: runs one desktop command through the dispatcher without a window and prints
// its answer. For tests, benchmarks and looking into a data folder by hand.
//
//   dkt-invoke [--config-dir DIR] COMMAND [ARGS_JSON]
//
// The reply goes to standard output as JSON (status 0), a command's error message to
// standard error (status 1), a bad command line gives the usage (status 2).
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/commands/dispatcher.hpp"
#include "src/commands/reply.hpp"
#include "src/config/config_file.hpp"
#include "src/json/checked_parse.hpp"
#include "src/platform/app_dirs.hpp"

namespace fs = std::filesystem;
using namespace dkt::desktop;

namespace {

int usage() {
  std::cerr << "usage: dkt-invoke [--config-dir DIR] COMMAND [ARGS_JSON]\n";
  return 2;
}

// The sidecars beside this tool, as in the build folder; no interpreter or bundled tools.
SidecarPaths tool_sidecar_paths() {
  SidecarPaths paths;
  std::error_code ec;
  fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  fs::path cwd = fs::current_path(ec);
  if (exe_dir.empty()) exe_dir = cwd;
  for (const fs::path& candidate : {exe_dir, exe_dir / ".."}) {
    if (fs::exists(candidate / "dkt-process_month", ec)) {
      paths.sidecar_dir = candidate;
      break;
    }
  }
  paths.scripts_dir = cwd / "scripts";
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> config_dir;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--config-dir") {
    if (i + 1 >= argc) return usage();
    config_dir = fs::path(argv[i + 1]);
    i += 2;
  }
  if (i >= argc || argc - i > 2 || std::string(argv[i]).starts_with("-")) return usage();
  std::string command = argv[i];
  std::string args = i + 1 < argc ? argv[i + 1] : "{}";
  if (!parse_or_discarded(args).is_object()) {
    std::cerr << "dkt-invoke: ARGS_JSON must be a JSON object\n";
    return usage();
  }

  if (!config_dir) config_dir = app_config_dir();
  if (!config_dir) {
    std::cerr << "could not resolve app config dir\n";
    return 1;
  }
  std::error_code ec;
  fs::create_directories(*config_dir, ec);
  fs::path config_file = *config_dir / "config.json";
  AppConfig settings;
  try {
    settings = read_config_file(config_file);
  } catch (const CommandError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  ConfigState config(config_file, settings);
  SidecarPaths sidecars = tool_sidecar_paths();
  RecordingEventSink events;
  AppHandle app{events};
  CommandContext context{app, &config, &sidecars};

  auto reply = dispatch_command(command, args, context);
  if (!reply) {
    std::cerr << command_not_found_message(command) << "\n";
    return 1;
  }
  if (!reply->ok) {
    std::cerr << reply->error << "\n";
    return 1;
  }
  std::cout << reply->value_json << "\n";
  return 0;
}
