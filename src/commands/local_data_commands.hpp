// Bodies of the commands that work on the settings, the local data folder and the user's own
// machine without a sidecar or a bank service. Failures throw CommandError with the message
// the page receives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/commands/bundle_prefetch.hpp"
#include "src/commands/reply.hpp"
#include "src/config/app_config.hpp"
#include "src/lib/sidecar_paths.hpp"
#include "src/shell/app_handle.hpp"

namespace dkt::desktop {

inline constexpr const char* kAppVersion = "0.1.7";

// Settings.
Value is_first_run(ConfigState& config);
Value get_config(ConfigState& config);
Value set_tour_seen(ConfigState& config);
Value wipe_config(ConfigState& config);

// Preparing the data folder.
Value app_version();
// A named folder that is missing is made, with its parents, only with `make_missing`; without
// it the answer is the missing-folder error of the writers.
Value startup_check(AppHandle& app, ConfigState& config, bool make_missing);
Value set_data_folder(const std::string& folder, ConfigState& config);
Value detect_existing_data_folder();

// Months and the bundle.
Value list_months(ConfigState& config);
// The bundle as compact JSON text with every object's keys sorted; taken from `prefetch` when
// it made this very file's text ahead.
std::string load_bundle_json(ConfigState& config, BundlePrefetch* prefetch = nullptr);
// The same for a bundle file that exists.
std::string bundle_reply_text(const std::filesystem::path& file);
Value reset_data(ConfigState& config);
Value delete_month(const std::string& month, ConfigState& config);
Value rebuild_bundle(ConfigState& config);

// Choosers, the save dialog and external links.
Value pick_files(AppHandle& app);
Value pick_folder(AppHandle& app);
Value save_logs_to_file(AppHandle& app, const std::string& content,
                        const std::optional<std::string>& default_name);
Value open_external_url(const std::string& url);

Value get_pipeline_diagnostics(AppHandle& app, const SidecarPaths& paths);

// Lines of `text`, each trimmed, the empty ones left out.
std::vector<std::string> trimmed_nonempty_lines(std::string_view text);

}  // namespace dkt::desktop
