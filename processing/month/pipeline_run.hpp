// What one run of the month pipeline carries from step to step, and the steps, each in the
// file of its stage: finding and loading the candidates (load_candidates.cpp), merging with
// the stored months and settling the bank-feed versions (merge_months.cpp), categorising
// (categorising.cpp) and saving the months and the bundle (save_months.cpp).
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "processing/feeds/versions.hpp"
#include "processing/month/month_records.hpp"
#include "processing/month/month_router.hpp"
#include "processing/month/name_accounts.hpp"
#include "processing/month/process_month.hpp"
#include "processing/records/row_store.hpp"
#include "processing/storage/data_paths.hpp"

namespace dkt::pipeline {

inline Json entry(const char* k1, const std::string& v1, const char* k2, const std::string& v2) {
  Json e = Json::object();
  e[k1] = v1;
  e[k2] = v2;
  return e;
}

struct Pending {
  std::string month;
  MergedMonth merged;
  size_t routed = 0;
  // Bank-feed versions that a newer one replaces: they stay out of reconciliation.
  decltype(FeedChanges::superseded) superseded;
};

// What one run carries from step to step.
struct Run {
  Run(const PipelineDeps& d, std::ostream& o)
      : deps(d), out(o), store(d.row_budget), router(store, versions) {}

  const PipelineDeps& deps;
  std::ostream& out;
  const DataPaths& paths = data_paths();
  ProcessOutcome outcome;
  Json portals;
  Json taxonomy;
  Json cache;
  std::vector<fs::path> candidates;
  std::string target;  // what the "nothing found" warning names
  std::string today;
  Json files_seen = Json::array();
  std::vector<std::string> unknown_files;
  RowStore store;  // before every record that points into it
  FeedVersions versions;
  FeedSettlement settlement;
  bool settled = false;
  MonthRouter router;
  NameAccounts names;
  // The file being read, and whether its dates' note is told.
  uint32_t file = 0;
  fs::path path;
  bool dates_noted = false;
  std::vector<Pending> pending;
  std::set<std::string> unreadable_months;
  bool removals = false;  // whether a Plaid removal file was read
  // What the categoriser is asked about: the first record of each vendor key the cache does
  // not know, of `uncategorized` records in all.
  std::vector<Transaction> collected;
  std::unordered_set<std::string> collected_keys;
  size_t uncategorized = 0;

  void collect(const MonthRecord& r) {
    ++uncategorized;
    if (collected_keys.insert(record_vendor_key(r)).second)
      collected.push_back(categorizer_view(r));
  }
  void note(const std::string& file, const std::string& message) {
    outcome.notes.push_back(entry("file", file, "message", message));
  }
  void skip(const std::string& file, const std::string& reason) {
    outcome.skipped_files.push_back(entry("file", file, "reason", reason));
  }
};

// Finding and loading.
void load_settings(Run& run);
// The files to read, sorted and without repeats; false when the folder to read is missing.
bool find_candidates(Run& run, const std::string& month_hint,
                     const std::optional<fs::path>& input_dir,
                     const std::vector<fs::path>& input_files);
// Detection and loading of the i-th candidate, with its progress line and its notes.
void load_candidate(Run& run, size_t i);
// Files named as copies of others take the account whose statement they hold.
void settle_name_accounts(Run& run);
void report_malformed_dates(Run& run);

// Merging and settling.
void merge_months(Run& run, std::map<std::string, MonthRecords> months);
void settle_feed_rows(Run& run);
void settle_feed_versions(Run& run);
void note_lost_amounts(Run& run);

// Categorising.
void first_cache_pass(Run& run);
void categorize_collected(Run& run);

// Saving.
void save_months(Run& run);

}  // namespace dkt::pipeline
