#include "src/plaid/plaid_sync.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "src/config/app_config.hpp"
#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/date_time.hpp"
#include "src/connectors/raw_files.hpp"
#include "src/platform/data_folder_lock.hpp"
#include "src/sidecar/raw_months.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

namespace {

constexpr int kPageSize = 500;
constexpr int kMaxPages = 50;
constexpr std::chrono::seconds kPollBudget{89};
constexpr std::chrono::seconds kPollPause{5};

bool is_month_key(const std::string& date) {
  if (date.size() < 7 || date[4] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6}) {
    if (date[i] < '0' || date[i] > '9') return false;
  }
  return true;
}

struct MonthLists {
  std::vector<const PlaidTransaction*> added;
  std::vector<const PlaidTransaction*> modified;
};

Value transaction_list(const std::vector<const PlaidTransaction*>& txs) {
  Value list = Value::array();
  for (const auto* t : txs) list.push_back(t->value());
  return list;
}

// The pages' changes in the bank's order (within a page its first forms, changed forms, then
// removals), each transaction's last form only, and its removal when no form came after it:
// the files of one sync rank a transaction's forms by month, not by page.
void join_pages(std::vector<TxSyncResp>& pages, PlaidSyncResult& result) {
  std::unordered_map<std::string, size_t> last_form, last_removal;
  size_t at = 0;
  for (const auto& p : pages) {
    for (const auto& t : p.added) last_form[t.transaction_id] = at++;
    for (const auto& t : p.modified) last_form[t.transaction_id] = at++;
    for (const auto& r : p.removed) last_removal[r.transaction_id] = at++;
  }
  auto later = [](const std::unordered_map<std::string, size_t>& last, const std::string& id,
                  size_t than) {
    auto it = last.find(id);
    return it != last.end() && it->second > than;
  };
  at = 0;
  for (auto& p : pages) {
    for (auto& t : p.added)
      if (!later(last_form, t.transaction_id, at++)) result.added.push_back(std::move(t));
    for (auto& t : p.modified)
      if (!later(last_form, t.transaction_id, at++)) result.modified.push_back(std::move(t));
    for (auto& r : p.removed) {
      const size_t own = at++;
      if (!later(last_form, r.transaction_id, own) && !later(last_removal, r.transaction_id, own))
        result.removed.push_back(std::move(r));
    }
  }
}

}  // namespace

PlaidSyncResult plaid_transactions_sync(const PlaidCredentials& credentials,
                                        const std::string& access_token,
                                        const std::optional<std::string>& cursor) {
  PlaidSyncResult result;
  result.fetched_at = utc_now();
  std::optional<std::string> current = cursor;
  std::vector<TxSyncResp> pages;
  for (int page = 1;; ++page) {
    nlohmann::json call = {{"access_token", access_token}, {"count", kPageSize}};
    if (current) call["cursor"] = *current;
    const TxSyncResp& reply =
        pages.emplace_back(plaid_post<TxSyncResp>(credentials, "/transactions/sync", call));
    result.next_cursor = reply.next_cursor;
    // The rest of a long backlog comes with the next sync, from this page's cursor.
    if (!reply.has_more || page == kMaxPages) break;
    current = reply.next_cursor;
  }
  join_pages(pages, result);
  return result;
}

PollClock real_poll_clock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }};
}

PlaidSyncResult plaid_initial_sync(const PlaidCredentials& credentials,
                                   const std::string& access_token, const PollClock& clock) {
  const auto start = clock.now();
  for (;;) {
    PlaidSyncResult result = plaid_transactions_sync(credentials, access_token, std::nullopt);
    // Plaid may still be preparing the item's history; removals alone mean nothing yet.
    if (!result.added.empty() || !result.modified.empty()) return result;
    if (std::chrono::floor<std::chrono::seconds>(clock.now() - start) > kPollBudget) {
      return result;
    }
    clock.sleep(kPollPause);
  }
}

SyncImport plaid_apply_sync(AppHandle& app, const SidecarPaths& paths, const fs::path& data_folder,
                            const std::string& item_id, const std::string& institution_name,
                            const std::vector<PlaidAccount>& accounts,
                            const PlaidSyncResult& result) {
  // The download's time, not the end of the wait for the folder or the import.
  const Instant now = result.fetched_at;
  const std::string current_month = month_key(now);

  std::map<std::string, MonthLists> months;
  auto route = [&](const PlaidTransaction& t) -> MonthLists& {
    if (is_month_key(t.date)) return months[t.date.substr(0, 7)];
    std::cerr << "[plaid] malformed date " << t.date << " for tx " << t.transaction_id
              << "; routing to " << current_month << "\n";
    return months[current_month];
  };
  for (const auto& t : result.added) route(t).added.push_back(&t);
  for (const auto& t : result.modified) route(t).modified.push_back(&t);

  Value account_list = Value::array();
  for (const auto& a : accounts) account_list.push_back(a.value());

  std::optional<FolderLock> held(lock_data_folder(data_folder));
  require_folder_present(data_folder);
  const std::string stem =
      "plaid_" + file_name_id(item_id) + "_" + unused_raw_stamp(data_folder, now);
  std::vector<std::string> touched;
  RawFiles raw(data_folder);
  for (const auto& [month, lists] : months) {
    Value doc = Value::object();
    doc["item_id"] = item_id;
    doc["institution_name"] = institution_name;
    doc["accounts"] = account_list;
    doc["added"] = transaction_list(lists.added);
    doc["modified"] = transaction_list(lists.modified);
    raw.add(month, stem, ".json", doc);
    touched.push_back(month);
  }
  if (!result.removed.empty()) {
    Value doc = Value::object();
    doc["item_id"] = item_id;
    doc["removed"] = Value::array();
    for (const auto& r : result.removed) {
      Value entry = Value::object();
      entry["transaction_id"] = r.transaction_id;
      doc["removed"].push_back(std::move(entry));
    }
    raw.add(current_month, stem, ".removed.json", doc);
    if (!months.contains(current_month)) {
      touched.insert(std::upper_bound(touched.begin(), touched.end(), current_month),
                     current_month);
    }
  }

  std::set<std::string> written;
  for (const auto& path : raw.publish()) written.insert(path.filename().string());
  held.reset();  // the month processor takes the folder itself

  // The cursor moves on only once these rows are imported: a sync cut short before that
  // leaves it where it was, and the next sync fetches the same changes again.
  SyncImport imported = process_raw_months(app, paths, data_folder, touched, written);

  const FolderLock store_lock = lock_data_folder(data_folder);
  // A drive pulled during the import fails the sync here; the next one fetches these again.
  require_folder_present(data_folder);
  AggregatorState state = load_aggregator_state(data_folder);
  if (ItemRecord* record = find_item_record(state.items, item_id)) {
    record->cursor = result.next_cursor;
    record->last_synced_at = now;
  }
  save_aggregator_state(state.items, data_folder);
  imported.months = std::move(touched);
  return imported;
}

}  // namespace dkt::desktop
