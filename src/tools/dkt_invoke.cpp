// dkt-invoke: runs one desktop command through the dispatcher without a window and prints
// its answer. For tests, benchmarks and looking into a data folder by hand.
//
//   dkt-invoke [--config-dir DIR] COMMAND [ARGS_JSON]
//   dkt-invoke --help      (or -h)
//
// The reply goes to standard output as JSON (status 0), a command's error message to
// standard error (status 1), a bad command line gives the usage (status 2). --help, and no
// arguments at all, list the commands with the shapes of their arguments.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/commands/dispatcher.hpp"
#include "src/commands/reply.hpp"
#include "src/config/config_file.hpp"
#include "src/json/checked_parse.hpp"
#include "src/platform/app_dirs.hpp"

namespace fs = std::filesystem;
using namespace dkt::desktop;

namespace {

constexpr char kUsage[] =
    "usage: dkt-invoke [--config-dir DIR] COMMAND [ARGS_JSON]\n"
    "       dkt-invoke --help\n";

bool asks_for_help(std::string_view arg) {
  return arg == "--help" || arg == "-h";
}

int usage() {
  std::cerr << kUsage;
  return 2;
}

// The usage and the dispatcher's own command table, so the list is always the one it serves.
void list_commands(std::ostream& out) {
  out << kUsage << "\ncommands, with the keys of ARGS_JSON (\"?\": may be left out):\n";
  std::size_t width = 0;
  const auto shapes = command_shapes();
  for (const auto& shape : shapes) width = std::max(width, shape.name.size());
  for (const auto& shape : shapes) {
    out << "  " << shape.name << std::string(width - shape.name.size() + 2, ' ') << shape.args
        << "\n";
  }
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
  if (argc == 1 || (argc == 2 && asks_for_help(argv[1]))) {
    list_commands(argc == 1 ? std::cerr : std::cout);
    return argc == 1 ? 2 : 0;
  }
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
