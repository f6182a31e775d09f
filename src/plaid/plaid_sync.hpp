// Downloading a Plaid item's changes through the paged /transactions/sync, polling for the
// first download after linking, and applying a download: raw Plaid files per month, the new
// cursor in the store, and one month-processor run over the months that got files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/connectors/date_time.hpp"
#include "src/lib/sidecar_paths.hpp"
#include "src/plaid/plaid_client.hpp"
#include "src/plaid/plaid_records.hpp"
#include "src/shell/app_handle.hpp"
#include "src/sidecar/raw_months.hpp"

namespace dkt::desktop {

struct PlaidSyncResult {
  std::vector<PlaidTransaction> added;
  std::vector<PlaidTransaction> modified;
  std::vector<RemovedTx> removed;
  std::string next_cursor;
  Instant fetched_at;  // when the first page was asked for: the sync time to store
};

// Pages of 500 from the cursor until has_more is false or 50 pages were read, joined into each
// transaction's last form and its removal when no form followed it; a failing page discards
// the whole download. Throws CommandError.
PlaidSyncResult plaid_transactions_sync(const PlaidCredentials& credentials,
                                        const std::string& access_token,
                                        const std::optional<std::string>& cursor);

// The monotonic clock and the pause of the first-download poll.
struct PollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
};
PollClock real_poll_clock();

// Full syncs from no cursor every 5 s until one brings added or modified rows, or until a try
// ends more than 89 s after the start. Throws CommandError.
PlaidSyncResult plaid_initial_sync(const PlaidCredentials& credentials,
                                   const std::string& access_token,
                                   const PollClock& clock = real_poll_clock());

// Writes the raw files, runs the month processor over the touched months, then stores the
// cursor and the download's time as the sync time (it also stamps the files); answers the
// touched months, ascending, with the import's notes. Throws CommandError, also when the
// import could not store rows of this download (process_raw_months).
SyncImport plaid_apply_sync(AppHandle& app, const SidecarPaths& paths,
                            const std::filesystem::path& data_folder, const std::string& item_id,
                            const std::string& institution_name,
                            const std::vector<PlaidAccount>& accounts,
                            const PlaidSyncResult& result);

}  // namespace dkt::desktop
