// The five SimpleFIN commands: connect with a setup token, sync, status, list, disconnect.
#include "processing/feeds/pending.hpp"
#include "src/commands/connector_commands.hpp"
#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/keychain.hpp"
#include "src/platform/data_folder_lock.hpp"
#include "src/simplefin/simplefin_apply.hpp"
#include "src/simplefin/simplefin_client.hpp"

namespace dkt::desktop {

namespace {

// Takes one time, `asked`, and uses it for the start, the fetch, the stored sync time and the
// window handed to the apply step, so all of them agree. The oldest open pending date is looked up
// under the "processed" folder, given the first day the 90 days before `asked` hold whole.
Value fetch_and_apply(ConnectorInputs& in, const std::filesystem::path& data_folder,
                      const std::string& access_url, std::optional<Instant> earliest_sync) {
  const Instant asked = utc_now();
  const std::optional<std::int64_t> start = simplefin_sync_start(
      earliest_sync, asked,
      oldest_open_pending_date(data_folder / "processed", simplefin_first_whole_day(asked)));
  // When `start` is empty (no earlier sync), the fetch asks for its default window, and
  // simplefin_window reports that same window to the apply step.
  SimplefinResponse reply = simplefin_fetch_accounts(access_url, start, asked);
  return reply_simplefin_summary(simplefin_apply_fetch(in.app, in.paths, data_folder,
                                                       reply.accounts, asked, reply.errors,
                                                       simplefin_window(start, asked)));
}

}  // namespace

// The order matters. The token is decoded and checked before anything is sent. The keychain is
// checked as writable before the claim, because a bridge answers a claim only once. If the write
// still fails after a successful claim, the error says the token is spent. The first fetch has no
// earlier sync time.
Value simplefin_save_token(ConnectorInputs& in, const SimplefinSaveTokenArgs& args) {
  auto data_folder = require_data_folder_to_write(in.config);
  const std::string claim_url = simplefin_claim_url(args.setup_token);
  // A bridge answers a claim once: the access URL must have a place to stay first.
  keychain_require_writable();
  std::string access_url = simplefin_claim(claim_url);
  try {
    keychain_write(kSimplefinAccessUrlAccount, access_url);
  } catch (const CommandError& e) {
    throw CommandError(std::string(e.what()) +
                       ": the setup token was used and cannot be claimed again; make a new "
                       "setup token at the SimpleFIN Bridge");
  }
  return fetch_and_apply(in, data_folder, access_url, std::nullopt);
}

// Needs an access URL in the keychain. The fetch window reaches back from the earliest
// last_synced_at among the SimpleFIN records. Records with no sync time are skipped, and when none
// has one the fetch uses its default window.
Value simplefin_sync(ConnectorInputs& in) {
  auto data_folder = require_data_folder_to_write(in.config);
  auto access_url = keychain_read(kSimplefinAccessUrlAccount);
  if (!access_url) throw CommandError("SimpleFIN is not connected");
  auto records =
      select_items_by_kind(load_aggregator_state(data_folder).items, AggregatorKind::simplefin);
  // The earliest sync time, so the window covers every institution since its last sync.
  std::optional<Instant> earliest;
  // For example, records last synced on day 10 and day 3 give day 3, so the institution synced on
  // day 3 is covered too.
  for (const auto& r : records) {
    if (r.last_synced_at && (!earliest || *r.last_synced_at < *earliest))
      earliest = r.last_synced_at;
  }
  return fetch_and_apply(in, data_folder, *access_url, earliest);
}

// With no data folder the reply says unconfigured, with zero counts, and the keychain is not read.
// Otherwise `configured` reflects only whether an access URL is stored, not whether any records
// exist.
Value simplefin_get_status(ConnectorInputs& in) {
  AppConfig settings = config_snapshot(in.config);
  Value reply = Value::object();
  if (!settings.data_folder) {
    reply["configured"] = false;
    reply["item_id"] = nullptr;
    reply["institution_count"] = 0;
    reply["account_count"] = 0;
    serialize_last_synced_at(reply, std::nullopt);
    return reply;
  }
  auto records = select_items_by_kind(load_aggregator_state(*settings.data_folder).items,
                                      AggregatorKind::simplefin);
  bool configured = keychain_read(kSimplefinAccessUrlAccount).has_value();
  size_t accounts = 0;
  for (const auto& r : records) accounts += r.accounts.size();
  reply["configured"] = configured;
  // Only the first record's item_id is reported, even when there are several institutions.
  reply["item_id"] = records.empty() ? Value(nullptr) : Value(records.front().item_id);
  reply["institution_count"] = records.size();
  reply["account_count"] = accounts;
  serialize_last_synced_at(reply, latest_synced_at(records));
  return reply;
}

Value simplefin_list_accounts(ConnectorInputs& in) {
  auto data_folder = require_data_folder(in.config);
  return reply_item_records(
      select_items_by_kind(load_aggregator_state(data_folder).items, AggregatorKind::simplefin));
}

// Deletes the access URL first. Then, with the folder lock held, it rewrites the aggregator state
// keeping only the plaid items, which drops every SimpleFIN record.
Value simplefin_disconnect(ConnectorInputs& in) {
  auto data_folder = require_data_folder_to_write(in.config);
  keychain_delete(kSimplefinAccessUrlAccount);
  FolderLock held = lock_data_folder(data_folder);
  AggregatorState state = load_aggregator_state(data_folder);
  save_aggregator_state(select_items_by_kind(state.items, AggregatorKind::plaid), data_folder);
  return nullptr;
}

}  // namespace dkt::desktop
