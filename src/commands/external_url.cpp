/*
 * Opens a mailto, http or https link with xdg-open, started detached; any other scheme, or a
 * failed launch, becomes a CommandError.
 */
#include "src/commands/local_data_commands.hpp"
#include "src/platform/launch.hpp"
#include "src/platform/os_error.hpp"

namespace dkt::desktop {

Value open_external_url(const std::string& url) {
  const bool allowed =
      url.starts_with("mailto:") || url.starts_with("http://") || url.starts_with("https://");
  if (!allowed) throw CommandError("refusing to open unsupported URL scheme: " + url);
  if (auto error = launch_detached("xdg-open", {url})) {
    throw CommandError("failed to launch open: " + os_error_text(*error));
  }
  return nullptr;
}

}  // namespace dkt::desktop
