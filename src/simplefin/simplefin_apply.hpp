// Applying a SimpleFIN fetch: one raw file per institution and month, one store record per
// institution, and one month-processor run over the months that got files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "src/commands/reply.hpp"
#include "src/connectors/date_time.hpp"
#include "src/lib/sidecar_paths.hpp"
#include "src/shell/app_handle.hpp"
#include "src/simplefin/simplefin_client.hpp"
#include "src/simplefin/simplefin_records.hpp"

namespace dkt::desktop {

struct SimplefinSyncSummary {
  size_t institution_count = 0;
  size_t account_count = 0;
  std::vector<std::string> touched_months;  // ascending, each once
  std::vector<std::string> errors;          // the bridge's, as it wrote them
  Value notes = Value::array();             // the import's (SyncImport)
};

// The org's domain, else its name, else "unknown".
std::string institution_key(const SimplefinAccount& account);

// "simplefin_" and the key with every character but letters and digits as "_".
std::string simplefin_item_id(const std::string& key);

// Writes the raw files, runs the month processor over the months that got them, then stores
// the institutions' records with `fetched_at`, the time the fetch was asked for, as their
// sync time (it also stamps the files). Each file names the fetch's window when it is given,
// so that a row a later fetch no longer lists can be told from one it did not ask for. A reply
// that came with `bridge_errors` may lack rows the bridge could not reach yet: its rows are
// imported, but its files name no window and every sync time stays as it was, so the next window
// still reaches back over that time. Throws CommandError, also when the import could not store rows
// of this fetch (process_raw_months).
SimplefinSyncSummary simplefin_apply_fetch(AppHandle& app, const SidecarPaths& paths,
                                           const std::filesystem::path& data_folder,
                                           const std::vector<SimplefinAccount>& accounts,
                                           Instant fetched_at,
                                           const std::vector<std::string>& bridge_errors = {},
                                           std::optional<SimplefinWindow> window = std::nullopt);

// ok, institution_count, account_count, touched_months; then errors and notes when there are
// any.
Value reply_simplefin_summary(const SimplefinSyncSummary& summary);

}  // namespace dkt::desktop
