// The routed months merged with their stored documents, and the bank-feed versions settled
// across the months they reach.

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "processing/month/pipeline_run.hpp"
#include "processing/threads/in_order.hpp"

namespace dkt::pipeline {

// Each month's rows merged with its stored document; the next stored months are read on other
// threads meanwhile. A month whose stored document cannot be read is left out of the run.
void merge_months(Run& run, std::map<std::string, MonthRecords> months) {
  std::vector<std::pair<const std::string, MonthRecords>*> order;
  for (auto& month : months) order.push_back(&month);
  const size_t threads = job_threads();
  in_order(
      order.size(), threads, [&order](size_t i) { return load_for_merge(order[i]->first); },
      [&](size_t i, std::future<StoredMonth>& stored) {
        const std::string& m = order[i]->first;
        auto& list = order[i]->second;
        MergedMonth merged;
        const size_t routed = list.size();
        try {
          merged = merge_txs_for_month(stored.get(), std::move(list));
        } catch (const std::exception& e) {
          run.skip("<merge of " + m + ">",
                   "existing processed/" + m + ".json could not be read: " + e.what());
          run.out << "[error] merge failed for " << m << ": " << e.what()
                  << " -- skipping this month\n"
                  << std::flush;
          run.unreadable_months.insert(m);
          list = {};
          return;
        }
        run.pending.push_back({m, std::move(merged), routed, {}});
      });
}

// The bank-feed rows and removals of the run settled against the stored months, before the
// rows meet their months: which rows take ids of their own, which versions live.
void settle_feed_rows(Run& run) {
  if (run.versions.empty()) return;
  run.settlement = run.versions.settle();
  run.settled = true;
}

// Months the run changes without rows of their own (a removal, a replaced feed version) join
// the run, and each bank-feed transaction keeps one live version before the cache is asked.
void settle_feed_versions(Run& run) {
  std::set<std::string> merged;
  for (const auto& p : run.pending) merged.insert(p.month);
  std::map<std::string, MonthRecords> more;
  auto join = [&](const std::string& month) {
    if (!run.unreadable_months.contains(month) && merged.insert(month).second) more[month];
  };
  // Without feed rows in the run, only deleted feed rows may be superseded versions.
  auto any_deleted_feed_row = [&run] {
    for (const auto& p : run.pending)
      for (const auto& r : p.merged.records)
        if (deleted_feed_record(r)) return true;
    return false;
  };
  if (!run.settled && any_deleted_feed_row()) run.settlement = run.versions.settle();
  std::map<std::string, FeedChanges>& changes = run.settlement.months;
  // A month a removal may reach but that cannot be read is named among the skipped.
  if (run.removals)
    for (const auto& month : run.settlement.unreadable) join(month);
  for (const auto& [month, c] : changes)
    if (c.stale) join(month);
  merge_months(run, std::move(more));
  std::sort(run.pending.begin(), run.pending.end(),
            [](const Pending& a, const Pending& b) { return a.month < b.month; });

  for (auto& p : run.pending) {
    auto found = changes.find(p.month);
    if (found == changes.end()) continue;
    FeedChanges& c = found->second;
    for (auto& r : p.merged.records) {
      const std::string id = record_id(r);
      const auto out = c.superseded.find(id);
      if (out == c.superseded.end() && c.revived.contains(id)) bring_back(r);
      // A form set out in the run that read it still keeps what the user set.
      if (auto it = c.take_over.find(id); it != c.take_over.end()) take_user_fields(r, it->second);
      if (out != c.superseded.end() && out->second) mark_out(r, out->second);
      if (!c.deleted_by_user.empty() && c.deleted_by_user.contains(id)) mark_user_deleted(r);
    }
    p.superseded = std::move(c.superseded);
  }
}

// Stored rows their months cannot total are named once the months are settled: one that a
// newer bank version or a removal replaced is deleted by then and goes unnamed.
void note_lost_amounts(Run& run) {
  for (const auto& p : run.pending) {
    std::vector<std::string> ids;
    for (const auto& id : p.merged.lost_amounts)
      if (!p.superseded.contains(id)) ids.push_back(id);
    if (!ids.empty()) run.note("processed/" + p.month + ".json", lost_amounts_message(ids));
  }
}

}  // namespace dkt::pipeline
