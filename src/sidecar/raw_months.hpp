// Hands the raw files of synced months to one month-processor run, and tells which of the
// files it skipped were the sync's own concern.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "src/commands/reply.hpp"
#include "src/shell/app_handle.hpp"
#include "src/sidecar/runner.hpp"

namespace dkt::desktop {

struct SyncImport {
  std::vector<std::string> months;
  // {file, message}: what the run skipped that was none of the sync's own rows, such as an
  // older raw file of the same folder.
  Value notes = Value::array();
};

// Every regular file under raw/<month> of each month, in listing order, goes to one run;
// answers the months it saved. Nothing runs when there is no file. Throws CommandError when
// the import did not end well: its own error for a result with ok false, else the exit
// status for a run that failed, else the want of a result line; and the reason of a skipped
// entry that concerns the sync: one of `own_files` (base names of the raw files it wrote), or
// a month of `months` that could not be read or saved (any month, when it wrote removals).
// Any of those, with the data folder gone by then, is told as require_folder_present tells it.
SyncImport process_raw_months(AppHandle& app, const SidecarPaths& paths,
                              const std::filesystem::path& data_folder,
                              const std::vector<std::string>& months,
                              const std::set<std::string>& own_files = {});

}  // namespace dkt::desktop
