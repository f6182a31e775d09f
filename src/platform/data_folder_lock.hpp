// The desktop program's hold on a data folder while a command writes into it. The sidecars
// take the same lock, so a command lets go of it before it runs one of them.
#pragma once

#include <filesystem>

#include "processing/storage/folder_lock.hpp"

namespace dkt::desktop {

// Waits while another run changes the folder (said on standard error and to the window,
// folder_wait_events); throws CommandError naming that run when the wait runs out.
FolderLock lock_data_folder(const std::filesystem::path& folder);

}  // namespace dkt::desktop
