// A month's records as the pipeline holds them from merge to save: rows read in this run stay
// typed, stored records that no row replaced stay documents. Offers the merge with the stored
// month, the per-record questions the cache and categoriser ask, and the month's saved text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "processing/month.hpp"
#include "processing/transaction.hpp"

namespace dkt {

// A row of this run as the pipeline holds it. The texts that no later step changes sit side
// by side in one buffer with the packed raw row: a run holds every row of every month until
// the categoriser has answered, so a row costs one allocation, not twelve.
class PackedRow {
 public:
  enum Text {
    kId,
    kDate,
    kVendorRaw,
    kVendorKey,
    kPortal,
    kAccount,
    kSourceFile,
    kRaw,  // packed (raw_rows.hpp)
    kInstitutionName,
    kAccountLast4,
    kTextCount
  };

  PackedRow() = default;
  explicit PackedRow(Transaction&& row);

  std::string_view text(Text t) const {
    const uint32_t begin = t == 0 ? 0 : ends_[t - 1];
    return std::string_view(texts_).substr(begin, ends_[t] - begin);
  }
  // The row whole again, its raw row unpacked.
  Transaction unpacked() const;

  double amount = 0.0;
  bool deleted = false;
  std::string category;
  std::string subcategory;
  std::string notes;

 private:
  std::string texts_;
  std::array<uint32_t, kTextCount> ends_{};
};

// A stored record that no row replaced and that wants no category, kept as its saved text,
// with what the summary reads of it.
struct KeptRecord {
  std::string_view text;  // as written in its place in the month
  LedgerEntry summary;
  std::string vendor_key;
};

struct MonthRecord {
  bool typed = false;
  PackedRow row;                           // when typed
  std::shared_ptr<const KeptRecord> kept;  // when a stored record is copied as it is
  Json stored;                             // otherwise
};

MonthRecord typed_record(Transaction&& row);

struct MergedMonth {
  Json document;  // its "transactions" member is a placeholder: the records stand in for it
  std::unique_ptr<std::string> stored_text;  // what kept records point into
  std::vector<MonthRecord> records;
  std::vector<size_t> new_records;  // rows whose id the stored month did not hold
};

// Reads processed/<month>.json (or starts a new month) and merges the rows (typed records, no
// two with one id) in: a row replaces the stored record with its id, keeping that record's
// deleted/category/subcategory/notes; a stored id that repeats keeps its first place and its
// last record. A stored record no row replaces is kept as its text when it is in the saved
// form, has plain texts where the summary reads them and wants no category. Read failures
// propagate.
MergedMonth merge_txs_for_month(const std::string& month, std::vector<MonthRecord> rows);
// The same in two steps: the stored month read as the merge reads it, then merged.
StoredMonth load_for_merge(const std::string& month);
MergedMonth merge_txs_for_month(StoredMonth stored, std::vector<MonthRecord> rows);

std::string record_vendor_key(const MonthRecord& r);
// No category, or "" or "Uncategorized", and not deleted.
bool wants_category(const MonthRecord& r);
// Takes the entry's category and subcategory ("Needs Review" when it has none); an entry
// without a category text teaches nothing.
void apply_cache_entry(MonthRecord& r, const Json& entry);
// What the categoriser reads of a record (never the raw row).
Transaction categorizer_view(const MonthRecord& r);
// What reconciliation and the summary read; a stored record that lacks a required field
// throws KeyError, one that is not an object TypeError.
LedgerEntry summary_view(const MonthRecord& r);

// The month document's saved text, with the records as its "transactions", handed to `put`
// in pieces of about a megabyte as it is made.
void write_month_text(const Json& document, const std::vector<MonthRecord>& records,
                      const std::function<void(std::string_view)>& put);
// The same text whole.
std::string month_text(const Json& document, const std::vector<MonthRecord>& records);

}  // namespace dkt
