// Bodies of the commands that run the sidecar programs.
#pragma once

#include "src/commands/args.hpp"
#include "src/commands/reply.hpp"
#include "src/config/app_config.hpp"
#include "src/lib/sidecar_paths.hpp"
#include "src/shell/app_handle.hpp"

namespace dkt::desktop {

// Each body answers a Value or throws a CommandError whose message the page receives.
Value process_input_folder(AppHandle& app, const ProcessArgs& args, ConfigState& config,
                           const SidecarPaths& paths);
// The configuration state and sidecar paths are taken as references, so the caller must have them
// before calling.
Value recat_transaction(const RecatArgs& args, ConfigState& config, const SidecarPaths& paths);
Value delete_transaction(const DeleteArgs& args, ConfigState& config, const SidecarPaths& paths);
Value resolve_recon(const ResolveReconArgs& args, ConfigState& config, const SidecarPaths& paths);

}  // namespace dkt::desktop
