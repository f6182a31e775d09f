#include "src/platform/data_folder_lock.hpp"

#include <iostream>

#include "processing/errors.hpp"
#include "src/commands/reply.hpp"
#include "src/shell/folder_wait_events.hpp"

namespace dkt::desktop {

FolderLock lock_data_folder(const std::filesystem::path& folder) {
  // The window hears the end of a wait it was told of, whether the folder came free or not.
  struct WaitTold {
    bool told = false;
    ~WaitTold() {
      if (told) folder_wait_ended();
    }
  } wait;
  try {
    return FolderLock(folder, "ducatly-desktop", FolderLock::kWait,
                      [&wait](const std::string& message) {
                        std::cerr << "[desktop] " << message << "\n" << std::flush;
                        folder_wait_began(message);
                        wait.told = true;
                      });
  } catch (const Error& e) {
    throw CommandError(e.what());
  }
}

}  // namespace dkt::desktop
