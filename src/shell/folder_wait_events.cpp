#include "src/shell/folder_wait_events.hpp"

#include <atomic>

namespace dkt::desktop {

namespace {

std::atomic<EventSink*> g_sink = nullptr;

// A wait that cannot be shown must not end the command that waits.
void tell(bool waiting, const std::string& message) {
  EventSink* sink = g_sink.load();
  if (!sink) return;
  try {
    sink->emit(kFolderWaitEvent, {{"message", message}, {"waiting", waiting}});
  } catch (...) {
  }
}

}  // namespace

void tell_folder_waits_to(EventSink* sink) {
  g_sink.store(sink);
}

void folder_wait_began(const std::string& message) {
  tell(true, message);
}

void folder_wait_ended() {
  tell(false, "");
}

}  // namespace dkt::desktop
