// Stand-in bodies until the sidecar runner lands; each answers a plain refusal.
#include "src/commands/sidecar_commands.hpp"

namespace dkt::desktop {

Value process_input_folder(AppHandle&, const ProcessArgs&, ConfigState&, const SidecarPaths&) {
  throw CommandError("process_input_folder is not available yet");
}

Value recat_transaction(const RecatArgs&, ConfigState&, const SidecarPaths&) {
  throw CommandError("recat_transaction is not available yet");
}

Value delete_transaction(const DeleteArgs&, ConfigState&, const SidecarPaths&) {
  throw CommandError("delete_transaction is not available yet");
}

Value resolve_recon(const ResolveReconArgs&, ConfigState&, const SidecarPaths&) {
  throw CommandError("resolve_recon is not available yet");
}

}  // namespace dkt::desktop
