// Tells the window while a command waits for another run that holds the data folder, in the
// words the waiting run says ("data folder is busy: … waiting up to 180 s"): the application
// event "data_folder_wait" with {"message": <those words>, "waiting": true} when a wait begins
// and {"message": "", "waiting": false} once it is over, however it ended. Waits go untold
// until the shell names its sink.
#pragma once

#include <string>

#include "src/shell/events.hpp"

namespace dkt::desktop {

inline constexpr const char* kFolderWaitEvent = "data_folder_wait";

// Set once, before commands are served; the sink must outlive them.
void tell_folder_waits_to(EventSink* sink);

void folder_wait_began(const std::string& message);
void folder_wait_ended();

}  // namespace dkt::desktop
