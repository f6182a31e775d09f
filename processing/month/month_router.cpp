/*
 * Sends each loaded row to the month of its date. Within a month, a row whose id matches a row of
 * the same feed transaction takes that row's place, version and file. Rows that share a
 * loader-made id within one file get numbered ids instead. Each month keeps records, feed versions
 * and file numbers in parallel vectors, so every change must touch all three at one index. Once
 * every file is read, keys_of and move_file re-home name-derived rows, and take_months hands the
 * months out and empties the router.
 */
#include "processing/month/month_router.hpp"

#include "processing/month/name_accounts.hpp"
#include "processing/records/dates.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

// At least ten characters with "-" as the fifth and the eighth.
bool well_formed_date(const std::string& d) {
  // k counts code points rather than bytes, so the dash checks land on the fifth and eighth
  // characters; text shorter than ten characters leaves k below 10 and fails.
  size_t i = 0, k = 0;
  bool dashes = true;
  while (i < d.size() && k < 10) {
    char32_t cp = text::next_cp(d, i);
    ++k;
    if (k == 5 || k == 8) dashes = dashes && cp == '-';
  }
  return k == 10 && dashes;
}

}  // namespace

void MonthRouter::add(Transaction&& t, uint64_t seq) {
  if (!well_formed_date(t.date)) {
    // Only the first three bad rows are sampled; every one is counted.
    if (malformed_sample_.size() < 3)
      malformed_sample_.emplace_back(t.source_file, text::cp_prefix(t.vendor_raw, 30));
    ++malformed_count_;
    return;
  }
  const std::string key = month_key(t.date);
  const uint32_t version = versions_.note_row(t, key, file_, seq);
  Month& month = by_month_[key];
  uint64_t digest = PackedRow::digest(t.id);
  bool shared = false;
  std::optional<size_t> same = month.find(digest, t.id, version, versions_, &shared);
  if (shared) versions_.note_shared_id(t.id);
  if (same && version == FeedVersions::kNone && month.files[*same] == file_ &&
      Transaction::made_id(t.id, t.portal)) {
    // The file's n-th row with this id; a loader's own id names one transaction.
    std::string nth;
    // Tries #2, #3 and on until no row of this file holds the derived id, so a file's third
    // identical row gets #3.
    for (int n = 2; same && month.files[*same] == file_; ++n) {
      nth = Transaction::derived_id(t.portal, t.id, "#" + std::to_string(n));
      digest = PackedRow::digest(nth);
      same = month.find(digest, nth, version, versions_, &shared);
    }
    t.id = std::move(nth);
  }
  // A match overwrites the earlier slot, so the month keeps the first row's position with the last
  // row's contents.
  if (same) {
    month.records[*same] = typed_record(std::move(t), store_);
    month.versions[*same] = version;
    month.files[*same] = file_;
  } else {
    month.add(digest, typed_record(std::move(t), store_), version, file_);
  }
}

std::map<std::string, MonthRecords> MonthRouter::take_months(
    const std::unordered_map<uint32_t, std::string>& own_ids) {
  std::map<std::string, MonthRecords> months;
  for (auto& [key, month] : by_month_) {
    // Feed rows whose version has an id in own_ids are repacked under that id, since the id lives
    // in the store.
    for (size_t k = 0; k < month.records.size() && !own_ids.empty(); ++k) {
      if (month.versions[k] == FeedVersions::kNone) continue;
      auto own = own_ids.find(month.versions[k]);
      if (own == own_ids.end()) continue;
      Transaction t = month.records[k].row().unpacked();
      t.id = own->second;
      month.records[k] = typed_record(std::move(t), store_);
    }
    months.emplace(key, std::move(month.records));
  }
  by_month_.clear();
  return months;
}

std::vector<std::string> MonthRouter::keys_of(uint32_t file) const {
  std::vector<std::string> keys;
  for (const auto& [key, month] : by_month_)
    for (size_t k = 0; k < month.records.size(); ++k)
      if (month.files[k] == file) {
        keys.push_back(statement_row_key(month.records[k].row()));
      }
  return keys;
}

void MonthRouter::move_file(uint32_t file, const NameMove& move) {
  for (auto& [key, month] : by_month_)
    move_routed_rows({month.records, month.versions, month.files}, file, move, store_);
}

}  // namespace dkt
