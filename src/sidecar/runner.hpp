// Runs the two sidecars with the data folder, an empty LLM key and the sidecar PATH: the
// month processor with live progress and its kept output, the edits tool whole. A wait for the
// data folder that either says it is in goes to the window as it is said (folder_wait_events).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/lib/sidecar_paths.hpp"
#include "src/shell/events.hpp"
#include "src/sidecar/output.hpp"

namespace dkt::desktop {

using ProgressHandler = std::function<void(const ProgressPayload&)>;

// Sends each payload as the application event "process_progress".
ProgressHandler progress_events(EventSink& events);

// One month-processor run as it ended: the stdout lines in order without progress lines,
// joined with "\n"; whether it printed any; its wait status and standard error. A wait for the
// data folder that the processor reports goes to the window too (folder_wait_events).
struct MonthRun {
  std::string kept;
  bool kept_any = false;
  int status = 0;
  std::string err;
};
MonthRun run_month_processor(const SidecarPaths& paths, const std::vector<std::string>& args,
                             const std::filesystem::path& data_folder,
                             const ProgressHandler& on_progress);

// "<script> exited <status>\nstderr:\n<text>".
std::string month_exit_message(const MonthRun& run);

// The kept output. A failed run that printed any line still answers it (and says so on
// standard error); one that printed none throws month_exit_message.
std::string run_process_month(const SidecarPaths& paths, const std::vector<std::string>& args,
                              const std::filesystem::path& data_folder,
                              const ProgressHandler& on_progress);

// The whole standard output; a non-zero exit throws with the tool's standard error. The wait
// the tool reports lasts until it prints its next line or ends.
std::string run_edits(const SidecarPaths& paths, const std::vector<std::string>& args,
                      const std::filesystem::path& data_folder);

// The stream read to its end as text; empty when it is not valid UTF-8. Closes it.
std::string drain_stderr(int fd);

}  // namespace dkt::desktop
