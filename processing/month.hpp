// Month documents, their reconciliation and summary, and the sidecars' bundle writer.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "processing/mapped_file.hpp"
#include "processing/transaction.hpp"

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
};
std::vector<LedgerEntry> ledger_of(const std::vector<Transaction>& txs);
// A month's entries, handed one by one to `take` in their order each time it is called: a
// month too large to hold as entries is read again instead.
using LedgerPass = std::function<void(const std::function<void(const LedgerEntry&)>& take)>;
// Two passes: the first counts the entries of each date and amount, the second gathers the
// ids of the groups that are possible duplicates.
Json detect_duplicates(const LedgerPass& entries);
Json detect_duplicates(const std::vector<LedgerEntry>& txs);
Json summarize(const LedgerPass& entries);
Json summarize(const std::vector<LedgerEntry>& txs);
// The document's transactions as records (KeyError on a record missing a required field).
std::vector<Transaction> month_transactions(const Json& doc, bool with_raw = true);

// The document's summary made again from its transactions. The records are read first: one
// that cannot be read throws before the document changes.
void recompute_summary(Json& doc);

// A stored amount that stands for a value no month may hold (storable_amount): null, which is
// what such a value was written as, or a number of 1e13 or more in size. A record with one is
// left out when its month is next written; any other amount that is not a number still fails.
bool lost_amount(const Json& amount);
// Takes out of the document the transactions with a lost amount and the reconciliation issues
// whose amount is one (their rows are those transactions); returns how many transactions went.
size_t drop_lost_amounts(Json& doc);
// What a run tells of `count` stored transactions left out so.
std::string lost_amounts_message(size_t count);

// Months a caller knows, by file name: a document it holds, or null for a file it has just
// written in the saved form, whose text is copied as it is.
using FreshMonths = std::map<std::string, const Json*>;

// Rewrites dashboard_data.json from every processed/*.json, logging to `log`; documents held
// in `fresh` are not read back from disk.
void refresh_dashboard_bundle(std::ostream& log, const FreshMonths& fresh = {});

// Replaces the value of `key` in place, or appends it.
void set_member(Json& doc, const std::string& key, Json value);

}  // namespace dkt
