// Statements that name no account are named by their file: "export.csv" holds the account
// "export". A browser or file manager names a second copy "export (1).csv" or
// "export - Copy.csv"; such a file is its original's account only when it holds the same
// statement as the rows under that account (over the days both cover, most rows of one are
// among the other's), and else an account of its own. Decided from this run's rows and the
// stored months alone, so a file read later, alone or again decides as it would have with the
// others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "processing/month/month_records.hpp"
#include "processing/records/transaction.hpp"

namespace dkt {

// What two downloads of one statement share of a row: "date|amount|text".
std::string statement_row_key(std::string_view date, double amount, std::string_view text);
std::string statement_row_key(const PackedRow& row);

// Over the days both key lists cover, most rows of the shorter list are among the other's
// (repeats counted). A later download may show a charge the bank has changed in one way since
// (its amount set right, its day moved by up to a week, its merchant's name written anew), so
// rows agreeing in two of day, text and amount are taken for one; it may no longer list one.
bool same_statement(const std::vector<std::string>& a, const std::vector<std::string>& b);

// A file of the run whose rows took their account from its name.
struct NamedFile {
  std::string base;  // the name's account with the copy marks left out
  std::string own;   // the name's account as it stands
  std::set<std::string> months;
  std::string last_month;
};

// A stored row of a name's accounts: the base account or a copy's.
struct NamedRow {
  std::string account;
  std::string key;
};

// The stored rows of `base`'s accounts in processed/<month>.json; with `only_with_copies`,
// none unless a copy's account is among them. An unreadable month gives none (the merge
// names it).
std::vector<NamedRow> stored_named_rows(const std::string& base, const std::string& month,
                                        bool only_with_copies);

// Where a file's rows go once the run has decided: under `account`, but for the rows another
// account of its name holds already (keys with their counts), which stay there.
struct NameMove {
  std::string account;
  std::map<std::string, size_t> held_elsewhere;
};

class NameAccounts {
 public:
  // A generic row of the run's `file`-th file: named by its file, a copy's row is routed under
  // the copy's own account until the run has decided.
  void see(uint32_t file, const std::filesystem::path& path, Transaction& row);

  using Keys = std::function<std::vector<std::string>(uint32_t file)>;
  using Stored = std::function<std::vector<NamedRow>(
      const std::string& base, const std::string& month, bool only_with_copies)>;
  // The files whose rows belong elsewhere than they were routed, with where they go. The base
  // account's files come first, then the copies in file order; each joins the first account,
  // the base one first, whose rows in its months (stored, or of a file decided before it) are
  // the same statement, or else takes its own. Where it is the same statement as a further
  // account too, the rows that account holds stay there.
  std::map<uint32_t, NameMove> moves(const Keys& keys_of, const Stored& stored) const;

 private:
  std::map<uint32_t, NamedFile> files_;
};

// A month's rows as routed, each with its feed version and the file it came from.
struct RoutedRows {
  MonthRecords& records;
  std::vector<uint32_t>& versions;
  std::vector<uint32_t>& files;
};
// The rows of `file` go under `account`, each with the id it would have had there, as if routed
// so: the file's n-th row of one id gets one of its own, and where a row of another file holds
// the id, one row stays, the later file's, at the first one's place.
void move_routed_rows(RoutedRows rows, uint32_t file, const NameMove& move, RowStore& store);

}  // namespace dkt
