// The one command handler the shell registers: looks a call's name up in the table of the
// program's commands, takes the inputs each body needs (keys of the argument object, the
// `args` record, the shared states) and answers with the body's JSON value or an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/app_config.hpp"
#include "src/lib/sidecar_paths.hpp"
#include "src/shell/app_handle.hpp"

namespace dkt::desktop {

class BundlePrefetch;

struct CommandContext {
  AppHandle& app;
  ConfigState* config = nullptr;           // null until start-up publishes it
  const SidecarPaths* sidecars = nullptr;  // likewise
  BundlePrefetch* bundle_prefetch = nullptr;
};

struct CommandReply {
  bool ok = false;
  std::string value_json;  // the value as compact JSON text, when ok
  std::string error;       // the message, when not ok
};

// Nothing when the name is no command of the table (names compare byte for byte); otherwise
// the call has run and this is its answer. `args_json` is the argument object's JSON text.
std::optional<CommandReply> dispatch_command(std::string_view name, std::string_view args_json,
                                             CommandContext& context);

// The shell's answer to a name that is not in the table.
std::string command_not_found_message(std::string_view name);

// Every command name, in table order.
std::vector<std::string> command_names();

// A command and the shape of its argument object: each key with its JSON type, "?" after a key
// that may be left out ("{}" for none).
struct CommandShape {
  std::string name;
  std::string args;
};
std::vector<CommandShape> command_shapes();

}  // namespace dkt::desktop
