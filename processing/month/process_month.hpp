// The month pipeline: candidates, detection and loading, routing, merge, categorisation,
// reconciliation, summary, saves and the bundle; one live version of each bank-feed
// transaction, and the months a removal changes.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "processing/loaders/loader.hpp"
#include "processing/records/row_store.hpp"

namespace dkt {

struct PipelineDeps {
  std::function<std::string(const fs::path&)> detect;
  std::function<void(const fs::path&, const Json& portals, Json* notes, const Sink&)> load;
  // The transaction ids a Plaid removal file lists.
  std::function<std::vector<std::string>(const fs::path&)> removed_ids;
  Loader generic_csv;  // may be empty until wired
  Loader generic_pdf;  // may be empty until wired
  // Gets one record for each vendor key it is asked about.
  std::function<Json(const std::vector<Transaction>&, const Json& taxonomy)> categorize;
  std::function<std::string()> today;
  // Bytes of row texts a run holds in memory before the rest go to a temporary file.
  size_t row_budget = RowStore::kDefaultBudget;
};

// The collaborators the program runs with.
PipelineDeps default_pipeline_deps();

struct ProcessOutcome {
  std::vector<std::string> touched_months;
  Json skipped_files = Json::array();
  Json notes = Json::array();
};

ProcessOutcome process(const std::string& month_hint, const std::optional<fs::path>& input_dir,
                       const std::vector<fs::path>& input_files, const PipelineDeps& deps,
                       std::ostream& out);

namespace detail {
// Lookup from a vendor key to a cache entry: the key's own entry, else the first cache key,
// longest first, then by source, found in it as whole words; answers are remembered.
class CacheResolver {
 public:
  explicit CacheResolver(const Json& vendors);
  // Its index holds views of its own keys.
  CacheResolver(const CacheResolver&) = delete;
  CacheResolver& operator=(const CacheResolver&) = delete;
  const Json* lookup(const std::string& vendor_key);

 private:
  struct Key {
    std::string padded;  // " key "
    const Json* entry;
  };
  std::vector<Key> keys_;
  // A key found in a vendor key has its first word among the vendor key's words: only those
  // keys are tried, in keys_ order (indexes), and those with no first word always.
  std::unordered_map<std::string_view, std::vector<size_t>> by_first_word_;
  std::vector<size_t> always_;
  std::unordered_map<std::string, const Json*> own_;  // the entries that are not empty
  std::unordered_map<std::string, const Json*> memo_;
};

}  // namespace detail

}  // namespace dkt
