// Month documents, their reconciliation and summary, and the sidecars' bundle writer.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "processing/records/transaction.hpp"
#include "processing/storage/durable_files.hpp"
#include "processing/storage/mapped_file.hpp"

namespace dkt {

// processed/<month>.json parsed with its "transactions" list left as the text of each record,
// or a new skeleton; read failures propagate. `fields` holds the value texts of the named
// members of each record, as parse_json_deferring gives them.
struct StoredMonth {
  std::unique_ptr<MappedFile> text;  // what `records` and `fields` point into
  Json document;                     // its "transactions" member, when a list, is empty
  std::vector<std::string_view> records;
  std::vector<std::string_view> fields;
};
StoredMonth load_existing_month(const std::string& month,
                                std::initializer_list<std::string_view> fields = {});
// What reconciliation and the summary read of a transaction.
struct LedgerEntry {
  std::string id;
  std::string date;
  double amount = 0.0;
  std::string portal;
  std::string category;
  std::string subcategory;
  bool deleted = false;
  // False for an amount no month may hold (lost_amount): the entry is counted, but left out of
  // every total and of reconciliation.
  bool totalled = true;
};
// What the summary reads of a stored record (KeyError on one missing a required field,
// TypeError on one that is not an object or has an amount that is no number and not lost).
LedgerEntry ledger_entry(const Json& record);
// A month's entries, handed one by one to `take` in their order each time it is called: a
// month too large to hold as entries is read again instead.
using LedgerPass = std::function<void(const std::function<void(const LedgerEntry&)>& take)>;
// Two passes: the first counts the entries of each date and amount, the second gathers the
// ids of the groups that are possible duplicates.
Json detect_duplicates(const LedgerPass& entries);
Json detect_duplicates(const std::vector<LedgerEntry>& txs);
Json summarize(const LedgerPass& entries);
Json summarize(const std::vector<LedgerEntry>& txs);
// The document's summary made again from its transactions. The records are read first: one
// that cannot be read throws before the document changes.
void recompute_summary(Json& doc);

// A stored amount that stands for a value no month may hold (storable_amount): null, which is
// what such a value was written as, or a number of 1e13 or more in size. A record with one
// stays in its month as it was stored, out of the totals and of reconciliation; any other
// amount that is not a number still fails.
bool lost_amount(const Json& amount);
// Whether a transaction or reconciliation issue has a lost amount.
bool has_lost_amount(const Json& record);
// Takes out of the document the reconciliation issues whose amount is lost (only transactions
// with lost amounts share one); returns how many went.
size_t drop_lost_issues(Json& doc);
// The document's transactions with a lost amount: how many, and the ids of those not deleted.
struct LostAmounts {
  size_t count = 0;
  std::vector<std::string> live_ids;
};
LostAmounts lost_amounts_of(const Json& doc);
// What a run tells of the live stored transactions `ids` kept so.
std::string lost_amounts_message(const std::vector<std::string>& ids);

// A month a caller knows: a document it holds, one it changed, or, with none, a file in the
// saved form whose text is copied as it is (`text`, or the month's own file when empty), such
// as a month just written and not yet published.
struct FreshMonth {
  const Json* doc = nullptr;
  std::filesystem::path text;
};
// By file name.
using FreshMonths = std::map<std::string, FreshMonth>;

// dashboard_data.json made again from every processed/*.json and the months in `fresh`,
// logging to `log`, into a file of its own that publish() puts in place once on the disk; a
// bundle never published is removed. Failures throw.
class DashboardBundle {
 public:
  DashboardBundle(std::ostream& log, const FreshMonths& fresh = {});
  DashboardBundle(const DashboardBundle&) = delete;
  DashboardBundle& operator=(const DashboardBundle&) = delete;
  ~DashboardBundle();
  void publish();

 private:
  std::ostream& log_;
  int fd_ = -1;
  std::filesystem::path tmp_;
  Replacements::Compared compared_ = Replacements::Compared::no;
  size_t included_ = 0;
  size_t skipped_ = 0;
};

// Both steps at once.
void refresh_dashboard_bundle(std::ostream& log, const FreshMonths& fresh = {});

// Replaces the value of `key` in place, or appends it.
void set_member(Json& doc, const std::string& key, Json value);

}  // namespace dkt
