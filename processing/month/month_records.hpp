// A month's records as the pipeline holds them from merge to save: rows read in this run stay
// typed, stored records that no row replaced stay documents. Offers the merge with the stored
// month, the per-record questions the cache and categoriser ask, and the month's saved text.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "processing/month/month.hpp"
#include "processing/records/row_store.hpp"
#include "processing/records/transaction.hpp"

namespace dkt {

// A row of this run as the pipeline holds it. The texts that no later step changes sit side
// by side with the packed raw row in the run's RowStore, which spills them to a file past its
// budget; what the cache, the categoriser and the merge ask of every row stays here, and the
// short texts are the store's shared copies. A run holds every row of every month until the
// categoriser has answered, so a row costs a few words of memory.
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

  // The texts of one row, read together.
  class Texts {
   public:
    explicit Texts(std::string_view packed) : packed_(packed) {}
    std::string_view operator[](Text t) const;

   private:
    std::string_view packed_;
  };

  PackedRow() = default;
  PackedRow(Transaction&& row, RowStore& store);

  // Views valid until this thread reads another row (RowStore::get).
  Texts texts() const { return Texts(store_->get(at_, size_)); }
  std::string_view text(Text t) const { return texts()[t]; }
  // The row whole again, its raw row unpacked.
  Transaction unpacked() const;

  uint64_t id_digest() const { return id_digest_; }
  const std::string& vendor_key() const { return *vendor_key_; }
  const std::string& category() const { return user_->category; }
  const std::string& subcategory() const { return user_->subcategory; }
  const std::string& notes() const { return user_->notes; }
  void set_category(std::string_view v) { set(&UserTexts::category, v); }
  void set_subcategory(std::string_view v) { set(&UserTexts::subcategory, v); }
  void set_notes(std::string_view v) { set(&UserTexts::notes, v); }
  // Both at once, with one look into the store.
  void set_categories(std::string_view category, std::string_view subcategory) {
    if (user_->category == category && user_->subcategory == subcategory) return;
    UserTexts changed = *user_;
    changed.category = category;
    changed.subcategory = subcategory;
    user_ = store_->intern(std::move(changed));
  }

  static uint64_t digest(std::string_view id);

  double amount = 0.0;
  bool deleted = false;
  // Why the program set the row out (kFeedReplaced or kFeedRemoved), written into its raw row;
  // 0 for none. Beside `deleted`, where the row has room.
  uint8_t feed_out = 0;
  // Whether the user deleted it, written into its raw row as kUserDeleted.
  bool user_deleted = false;
  const char* feed_out_text() const;
  void set_feed_out(const char* why);

 private:
  uint32_t size_ = 0;  // beside `deleted`, where the row has room
  // Most rows are given back the text they hold: the pool is asked only for a new one.
  void set(std::string UserTexts::*field, std::string_view v) {
    if (user_->*field == v) return;
    UserTexts changed = *user_;
    changed.*field = v;
    user_ = store_->intern(std::move(changed));
  }

  static const std::string kNone;
  static const UserTexts kNoUserTexts;
  RowStore* store_ = nullptr;
  uint64_t at_ = 0;
  uint64_t id_digest_ = 0;
  const std::string* vendor_key_ = &kNone;
  const UserTexts* user_ = &kNoUserTexts;
};

// A stored record that no row replaced and that wants no category, kept as its saved text,
// with what the summary reads of it.
struct KeptRecord {
  std::string_view text;  // as written in its place in the month
  LedgerEntry summary;
  std::string vendor_key;
};

// A typed row, a stored record copied as it is, or else a stored record as a document.
class MonthRecord {
 public:
  MonthRecord() : value_(Json()) {}
  explicit MonthRecord(PackedRow row) : value_(std::move(row)) {}
  explicit MonthRecord(const KeptRecord* kept) : value_(kept) {}
  explicit MonthRecord(Json stored) : value_(std::move(stored)) {}

  bool typed() const { return value_.index() == 0; }
  PackedRow& row() { return std::get<PackedRow>(value_); }
  const PackedRow& row() const { return std::get<PackedRow>(value_); }
  // Null unless copied as it is.
  const KeptRecord* kept() const {
    const auto* kept = std::get_if<const KeptRecord*>(&value_);
    return kept ? *kept : nullptr;
  }
  Json& stored() { return std::get<Json>(value_); }
  const Json& stored() const { return std::get<Json>(value_); }

 private:
  std::variant<PackedRow, const KeptRecord*, Json> value_;
};

// The row packed into `store`, which must outlive the record.
MonthRecord typed_record(Transaction&& row, RowStore& store);

// A month's records in order; blocks of them are freed as they are taken from the front.
using MonthRecords = std::deque<MonthRecord>;

struct MergedMonth {
  Json document;  // its "transactions" member is a placeholder: the records stand in for it
  std::unique_ptr<MappedFile> stored_text;  // what kept records point into
  std::deque<KeptRecord> kept_records;      // what records point at
  MonthRecords records;
  // The rows whose id the stored month did not hold: new_count records from first_new on.
  size_t first_new = 0;
  size_t new_count = 0;
  // Ids of the stored records not deleted that stay as stored, out of the totals, for their
  // amount (lost_amount).
  std::vector<std::string> lost_amounts;
};

// Reads processed/<month>.json (or starts a new month) and merges the rows (typed records, no
// two with one id) in: a row replaces the stored record with its id, keeping that record's
// deleted/category/subcategory/notes; a stored id that repeats keeps its first place and its
// last record. A stored record no row replaces is kept as its text when it is in the saved
// form, has plain texts where the summary reads them and wants no category; one with a lost
// amount is kept as a document that wants no category. Read failures propagate.
MergedMonth merge_txs_for_month(const std::string& month, MonthRecords rows);
// The same in two steps: the stored month read as the merge reads it, then merged.
// A month file up to `fields_up_to` bytes is read with the user fields of each record; a
// larger one only with the ids, which holds less, and a record's user fields are read when a
// row replaces it.
StoredMonth load_for_merge(const std::string& month, size_t fields_up_to = size_t{64} << 20);
MergedMonth merge_txs_for_month(StoredMonth stored, MonthRecords rows);

std::string record_id(const MonthRecord& r);
std::string record_vendor_key(const MonthRecord& r);
// A deleted row of a bank feed.
bool deleted_feed_record(const MonthRecord& r);
// Marks a bank-feed row deleted by the program, with the reason in its raw record.
void mark_out(MonthRecord& r, const char* why);
// A row the program had set out live again, its reason gone.
void bring_back(MonthRecord& r);
// Marks a bank-feed row deleted by the user, in its raw record too.
void mark_user_deleted(MonthRecord& r);
// Takes the user fields (deleted/category/subcategory/notes) that `fields` holds, as a
// re-imported row takes those of its stored record.
void take_user_fields(MonthRecord& r, const Json& fields);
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
void write_month_text(const Json& document, const MonthRecords& records,
                      const std::function<void(std::string_view)>& put);
// The same text whole.
std::string month_text(const Json& document, const MonthRecords& records);

}  // namespace dkt
