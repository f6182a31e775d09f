// What command bodies may use of the running application: its events and a way to bring the
// main window back to the front after an outside dialog.
#pragma once

#include <functional>

#include "src/shell/events.hpp"

namespace dkt::desktop {

struct AppHandle {
  EventSink& events;
  // Raises the window labelled "main" when there is one; failures are ignored.
  std::function<void()> focus_main_window = [] {};
};

}  // namespace dkt::desktop
