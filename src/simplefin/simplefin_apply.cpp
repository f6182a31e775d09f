#include "src/simplefin/simplefin_apply.hpp"

#include <map>
#include <optional>
#include <set>

#include "src/config/app_config.hpp"
#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/date_time.hpp"
#include "src/connectors/raw_files.hpp"
#include "src/platform/data_folder_lock.hpp"
#include "src/sidecar/raw_months.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

namespace {

using Transactions = std::vector<const SimplefinTransaction*>;

std::string institution_name(const std::vector<const SimplefinAccount*>& accounts,
                             const std::string& key) {
  for (const auto* a : accounts) {
    if (a->org.name) return *a->org.name;
  }
  return key;
}

}  // namespace

std::string institution_key(const SimplefinAccount& account) {
  if (account.org.domain) return *account.org.domain;
  if (account.org.name) return *account.org.name;
  return "unknown";
}

std::string simplefin_item_id(const std::string& key) {
  return "simplefin_" + file_name_id(key);
}

SimplefinSyncSummary simplefin_apply_fetch(AppHandle& app, const SidecarPaths& paths,
                                           const fs::path& data_folder,
                                           const std::vector<SimplefinAccount>& accounts,
                                           Instant fetched_at,
                                           const std::vector<std::string>& bridge_errors,
                                           std::optional<SimplefinWindow> window) {
  std::map<std::string, std::vector<const SimplefinAccount*>> institutions;
  for (const auto& a : accounts) institutions[institution_key(a)].push_back(&a);

  std::optional<FolderLock> held(lock_data_folder(data_folder));
  require_folder_present(data_folder);
  // An unreadable store ends the apply before any file is written.
  load_aggregator_state(data_folder);
  // The fetch's time, not the end of the wait for the folder: a row posted in between is
  // still inside the next sync's window.
  const Instant now = fetched_at;
  const std::string current_month = month_key(now);
  const std::string stamp = unused_raw_stamp(data_folder, now);

  SimplefinSyncSummary summary;
  std::set<std::string> touched;
  RawFiles raw(data_folder);
  std::vector<ItemRecord> synced;
  const bool complete = bridge_errors.empty();
  for (const auto& [key, members] : institutions) {
    const std::string name = institution_name(members, key);
    const std::string item_id = simplefin_item_id(key);

    std::map<std::string, Value> month_accounts;
    for (const auto* account : members) {
      std::map<std::string, Transactions> by_month;
      for (const auto& t : account->transactions) {
        by_month[month_of_unix_seconds(t.posted).value_or(current_month)].push_back(&t);
      }
      if (account->transactions.empty()) by_month[current_month];
      for (const auto& [month, txs] : by_month) {
        Value& list = month_accounts[month];
        if (list.is_null()) list = Value::array();
        list.push_back(simplefin_account_value(*account, txs));
      }
    }
    for (auto& [month, list] : month_accounts) {
      Value doc = Value::object();
      doc["errors"] = Value::array();
      doc["accounts"] = std::move(list);
      // A reply with errors may leave out rows the bridge could not reach: its files name no
      // window, so no pending row counts as gone for being absent from it.
      if (window && complete) {
        Value span = Value::object();
        span["start"] = window->start;
        span["end"] = window->end;
        doc["fetch_window"] = std::move(span);
      }
      raw.add(month, "simplefin_" + item_id + "_" + stamp, ".json", doc);
      touched.insert(month);
    }

    ItemRecord& r = synced.emplace_back();
    r.aggregator = AggregatorKind::simplefin;
    r.item_id = item_id;
    r.institution_name = name;
    for (const auto* a : members)
      r.accounts.push_back({a->id, a->name, std::nullopt, std::nullopt});
    if (complete) r.last_synced_at = now;
    r.connected_at = now;
    ++summary.institution_count;
    summary.account_count += members.size();
  }
  std::set<std::string> written;
  for (const auto& path : raw.publish()) written.insert(path.filename().string());
  held.reset();  // the month processor takes the folder itself

  // The sync time moves on only once these rows are imported: a sync cut short before that
  // leaves the next one starting from the same time, so it fetches them again.
  summary.touched_months.assign(touched.begin(), touched.end());
  summary.notes =
      process_raw_months(app, paths, data_folder, summary.touched_months, written).notes;
  summary.errors = bridge_errors;

  const FolderLock store_lock = lock_data_folder(data_folder);
  // A drive pulled during the import fails the sync here; the next one fetches these again.
  require_folder_present(data_folder);
  AggregatorState state = load_aggregator_state(data_folder);
  for (ItemRecord& r : synced) {
    if (ItemRecord* record = find_item_record(state.items, r.item_id)) {
      record->institution_name = std::move(r.institution_name);
      record->accounts = std::move(r.accounts);
      if (complete) record->last_synced_at = now;
    } else {
      state.items.push_back(std::move(r));
    }
  }
  save_aggregator_state(state.items, data_folder);
  return summary;
}

Value reply_simplefin_summary(const SimplefinSyncSummary& summary) {
  Value reply = Value::object();
  reply["ok"] = true;
  reply["institution_count"] = summary.institution_count;
  reply["account_count"] = summary.account_count;
  serialize_touched_months(reply, summary.touched_months);
  if (!summary.errors.empty()) reply["errors"] = summary.errors;
  if (!summary.notes.empty()) reply["notes"] = summary.notes;
  return reply;
}

}  // namespace dkt::desktop
