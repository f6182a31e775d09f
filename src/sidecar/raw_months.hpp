// Hands the raw files of synced months to one month-processor run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "src/shell/app_handle.hpp"
#include "src/sidecar/runner.hpp"

namespace dkt::desktop {

// Every regular file under raw/<month> of each month, in listing order, goes to one run;
// answers its touched months. Nothing runs when there is no file. Throws CommandError when
// the import did not end well: its own error for a result with ok false, else the exit
// status for a run that failed, else the want of a result line.
std::vector<std::string> process_raw_months(AppHandle& app, const SidecarPaths& paths,
                                            const std::filesystem::path& data_folder,
                                            const std::vector<std::string>& months);

}  // namespace dkt::desktop
