#include "src/platform/data_folder_lock.hpp"

#include <iostream>

#include "processing/errors.hpp"
#include "src/commands/reply.hpp"

namespace dkt::desktop {

FolderLock lock_data_folder(const std::filesystem::path& folder) {
  try {
    return FolderLock(folder, "ducatly-desktop", FolderLock::kWait, [](const std::string& message) {
      std::cerr << "[desktop] " << message << "\n" << std::flush;
    });
  } catch (const Error& e) {
    throw CommandError(e.what());
  }
}

}  // namespace dkt::desktop
