// The scripts the shell injects at document start into every page of its own origin: the
// global command object and the internal entry point, and the dialog and shell facilities'
// replacements of alert, confirm and new-window links.
#pragma once

#include <string>

namespace dkt::shell {

// The name of the script message handler the bridge listens on.
inline constexpr const char* kBridgeHandler = "dkt";

// `token` is this run's secret that every bridge message must carry, so a frame of another
// origin, which never gets these scripts, cannot reach the commands.
std::string bridge_script(const std::string& token);
std::string dialog_facility_script();
std::string shell_facility_script();

}  // namespace dkt::shell
