// Statements through the real month program where their names or dates mislead: another
// account's export saved under a copy's name, and slash dates that read both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "processing/records/transaction.hpp"
#include "tests/unit/support/run_program.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;

// Fixture folder holding export.csv, "export (1).csv" and shared_account/2026-11.json.
const fs::path kNamed = fs::path(DKT_FIXTURES) / "name_accounts";

// Runs the month program once with one --input-file per path and no month argument. It checks the
// exit status and "ok", then returns the summary parsed from the last output line.
Json import(const fs::path& data, const std::vector<fs::path>& files) {
  std::vector<std::string> argv = {test::bin("dkt-process_month")};
  for (const auto& f : files) {
    argv.push_back("--input-file");
    argv.push_back(f.string());
  }
  const test::ProgramRun run = test::run_program(argv, {{"DKT_DATA_DIR", data.string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  Json result = Json::parse(test::last_line(run.out));
  EXPECT_EQ(result["ok"], true) << run.out;
  return result;
}

// Writes `files` (name, text) into `in`, then imports each run's files, named, into `data`.
void import_runs(const fs::path& data, const fs::path& in,
                 const std::map<std::string, std::string>& files,
                 const std::vector<std::vector<std::string>>& runs) {
  // All files are written before any run, so a later run can name a file that an earlier run did
  // not use.
  for (const auto& [file, text] : files) test::write_file(in / file, text);
  // Each inner list is one program run. All runs share the data folder, so each run sees the
  // months the runs before it stored.
  for (const auto& names : runs) {
    std::vector<fs::path> paths;
    for (const auto& n : names) paths.push_back(in / n);
    import(data, paths);
  }
}

Json month(const fs::path& data, const std::string& key) {
  const fs::path path = data / "processed" / (key + ".json");
  // A month that was never written gives a null Json, so rows_of returns empty sets instead of
  // failing on a missing file.
  return fs::exists(path) ? Json::parse(test::read_file(path)) : Json();
}

// (account, vendor, amount) of each row of the month, and its ids.
struct Rows {
  // A multiset keeps duplicates, so a row stored twice shows as an extra entry rather than
  // vanishing.
  std::multiset<std::tuple<std::string, std::string, double>> rows;
  // Compared against the row count, a smaller id set reveals rows that share an id.
  std::set<std::string> ids;
  std::set<std::string> accounts;
};
Rows rows_of(const fs::path& data, const std::string& key) {
  Rows out;
  const Json doc = month(data, key);
  for (const auto& t : doc["transactions"]) {
    // Each Json element converts implicitly to its tuple member type.
    out.rows.emplace(t["account"], t["vendor_raw"], t["amount"]);
    out.ids.insert(t["id"].get<std::string>());
    out.accounts.insert(t["account"].get<std::string>());
  }
  return out;
}

// Two accounts' exports with one header, saved as "export.csv" and "export (1).csv", each
// with a gym payment of the same day and amount: both payments stay, however they come in.
TEST(StatementNames, AnotherAccountsExportUnderACopysNameKeepsEveryRow) {
  // Expenses: 49.99 + 82.10 + 55.00 + 49.99 + 120.00 + 16.99 = 374.07. The -2000.00 payroll is
  // income. The copy's account is its stem with the space turned into "_".
  const std::multiset<std::tuple<std::string, std::string, double>> november = {
      {"export", "GOODLIFE FITNESS", 49.99},     {"export", "METRO GROCER", 82.10},
      {"export", "SHELL STATION", 55.00},        {"export", "PAYROLL DEPOSIT", -2000.00},
      {"export_(1)", "GOODLIFE FITNESS", 49.99}, {"export_(1)", "CITY HYDRO", 120.00},
      {"export_(1)", "NETFLIX", 16.99},
  };
  const fs::path a = kNamed / "export.csv", b = kNamed / "export (1).csv";
  // Each case is a sequence of runs, and each run a list of files.
  const std::vector<std::pair<std::string, std::vector<std::vector<fs::path>>>> cases = {
      {"in one run", {{a, b}}},
      {"the original first", {{a}, {b}}},
      {"the copy first", {{b}, {a}}},
      {"read again alone and together", {{a, b}, {b}, {a}, {b, a}}},
  };
  for (const auto& [name, runs] : cases) {
    SCOPED_TRACE(name);
    // A new data folder for each case, so earlier cases' months cannot satisfy later ones.
    const test::TempDir data;
    test::seed_data_folder(data.path());
    for (const auto& files : runs) import(data.path(), files);
    const Rows got = rows_of(data.path(), "2026-11");
    EXPECT_EQ(got.rows, november);
    // Seven distinct ids: the two gym payments of equal day and amount stay apart because their
    // accounts differ.
    EXPECT_EQ(got.ids.size(), 7u);
    EXPECT_DOUBLE_EQ(month(data.path(), "2026-11")["summary"]["expense_total"], 374.07);
  }
}

// A copy that holds the same statement adds nothing, and a later download that overlaps the
// first adds only its new rows, in one run or two and in either order.
TEST(StatementNames, ACopyOfTheSameStatementJoinsItsAccount) {
  const std::string header = "Date,Description,Amount\n";
  // first_half and later share SHELL STATION and PAYROLL DEPOSIT. Their union is 4 + 2 = 6 rows.
  const std::string first_half =
      "2026-11-01,GOODLIFE FITNESS,-49.99\n2026-11-03,METRO GROCER,-82.10\n"
      "2026-11-07,SHELL STATION,-55.00\n2026-11-15,PAYROLL DEPOSIT,2000.00\n";
  const std::string later =
      "2026-11-07,SHELL STATION,-55.00\n2026-11-15,PAYROLL DEPOSIT,2000.00\n"
      "2026-11-20,CITY HYDRO,-120.00\n2026-11-25,BOOK NOOK,-30.00\n";
  const std::string moved_first =
      "2026-11-01,GYM,-9.00\n2026-11-04,CAFE,-4.00\n2026-11-08,BAR,-8.00\n";
  // Against moved_first: GYM is unchanged, CAFE moves from the 4th to the 6th, BAR is gone, and
  // PUB and TAXI are new.
  const std::string moved_later =
      "2026-11-01,GYM,-9.00\n2026-11-06,CAFE,-4.00\n2026-11-08,PUB,-7.00\n2026-11-20,TAXI,-3.00\n";
  const std::string renamed_later =
      "2026-11-01,GYM,-9.00\n2026-11-04,CORNER CAFE,-4.00\n"
      "2026-11-08,PUB,-7.00\n2026-11-20,TAXI,-3.00\n";
  // rows is the expected count of November rows, and also the expected count of distinct ids.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::vector<std::string>> runs;
    size_t rows;
  };
  // Byte copies add nothing (4). "one row more" adds BAKERY (5). The raw-folder case ends with the
  // union GYM, CAFE, BAR, LATE POST, PAYROLL (5).
  const std::vector<Case> cases = {
      {"byte copies in one run",
       {{"statement.csv", header + first_half},
        {"statement (1).csv", header + first_half},
        {"statement - Copy.csv", header + first_half}},
       {{"statement.csv", "statement (1).csv", "statement - Copy.csv"}},
       4},
      {"a byte copy after the original",
       {{"statement.csv", header + first_half}, {"statement - Copy.csv", header + first_half}},
       {{"statement.csv"}, {"statement - Copy.csv"}},
       4},
      {"a byte copy before the original",
       {{"statement.csv", header + first_half}, {"statement (1).csv", header + first_half}},
       {{"statement (1).csv"}, {"statement.csv"}},
       4},
      {"an overlapping download in one run",
       {{"statement.csv", header + first_half}, {"statement (1).csv", header + later}},
       {{"statement.csv", "statement (1).csv"}},
       6},
      {"an overlapping download after the first",
       {{"statement.csv", header + first_half}, {"statement (1).csv", header + later}},
       {{"statement.csv"}, {"statement (1).csv"}},
       6},
      {"an overlapping download before the first",
       {{"statement.csv", header + first_half}, {"statement (1).csv", header + later}},
       {{"statement (1).csv"}, {"statement.csv"}},
       6},
      {"each download read again beside the later ones, as a raw folder is",
       {{"statement.csv", header + "2026-11-01,GYM,-9.00\n2026-11-03,CAFE,-4.00\n"},
        {"statement (1).csv",
         header + "2026-11-01,GYM,-9.00\n2026-11-03,CAFE,-4.00\n2026-11-07,BAR,-8.00\n"},
        {"statement (2).csv", header + "2026-11-01,GYM,-9.00\n2026-11-02,LATE POST,-1.00\n"
                                       "2026-11-03,CAFE,-4.00\n2026-11-07,BAR,-8.00\n"
                                       "2026-11-15,PAYROLL,100.00\n"}},
       {{"statement.csv"},
        {"statement.csv", "statement (1).csv"},
        {"statement.csv", "statement (1).csv", "statement (2).csv"}},
       5},
      {"one row more over the same days",
       {{"statement.csv", header + first_half},
        {"statement (1).csv", header + first_half + "2026-11-10,BAKERY,-6.50\n"}},
       {{"statement.csv"}, {"statement (1).csv"}},
       5},
      {"a later download after the bank moved a charge's day and dropped another",
       {{"statement.csv", header + moved_first}, {"statement (1).csv", header + moved_later}},
       {{"statement.csv"}, {"statement (1).csv"}},
       6},
      {"the same in one run",
       {{"statement.csv", header + moved_first}, {"statement (1).csv", header + moved_later}},
       {{"statement (1).csv", "statement.csv"}},
       6},
      {"a later download after the bank named a merchant anew and dropped a charge",
       {{"statement.csv", header + moved_first}, {"statement (1).csv", header + renamed_later}},
       {{"statement.csv"}, {"statement (1).csv"}},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir data, in;
    test::seed_data_folder(data.path());
    import_runs(data.path(), in.path(), c.files, c.runs);
    const Rows got = rows_of(data.path(), "2026-11");
    EXPECT_EQ(got.rows.size(), c.rows);
    EXPECT_EQ(got.ids.size(), c.rows);
    // Names with " (1)", " (2)" or " - Copy" all join the original's single account when their
    // rows match it.
    EXPECT_EQ(got.accounts.size(), 1u);
  }
}

// A later download that is the statement of both the original and a copy taken for another
// account (the first two share no day) tells that they are one: no row counts twice, however
// the three come in.
TEST(StatementNames, ADownloadSharedByTwoAccountsOfANameCountsNoRowTwice) {
  const std::string header = "Date,Description,Amount\n";
  // card.csv and "card (1).csv" share no day. "card (2).csv" holds both, plus CAFE. Union: 5 rows,
  // 8 + 20 + 30 + 40 + 5 = 103.00 of expenses.
  const std::map<std::string, std::string> files = {
      {"card.csv", header + "2026-11-02,PARKING,-8.00\n"},
      {"card (1).csv", header + "2026-11-08,GROCER,-20.00\n2026-11-09,HARDWARE,-30.00\n"
                                "2026-11-10,GAS,-40.00\n"},
      {"card (2).csv", header + "2026-11-02,PARKING,-8.00\n2026-11-08,GROCER,-20.00\n"
                                "2026-11-09,HARDWARE,-30.00\n2026-11-10,GAS,-40.00\n"
                                "2026-11-15,CAFE,-5.00\n"}};
  // Every ordering must end with the same five rows.
  const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> cases = {
      {"in one run", {{"card.csv", "card (1).csv", "card (2).csv"}}},
      {"one by one", {{"card.csv"}, {"card (1).csv"}, {"card (2).csv"}}},
      {"one by one, then all again",
       {{"card.csv"},
        {"card (1).csv"},
        {"card (2).csv"},
        {"card.csv", "card (1).csv", "card (2).csv"}}},
      {"the last download read again",
       {{"card.csv"}, {"card (1).csv"}, {"card (2).csv"}, {"card (2).csv"}}},
  };
  for (const auto& [name, runs] : cases) {
    SCOPED_TRACE(name);
    const test::TempDir data, in;
    test::seed_data_folder(data.path());
    import_runs(data.path(), in.path(), files, runs);
    const Rows got = rows_of(data.path(), "2026-11");
    EXPECT_EQ(got.rows.size(), 5u);
    EXPECT_DOUBLE_EQ(month(data.path(), "2026-11")["summary"]["expense_total"], 103.00);
  }
}

// A month stored by the build that gave both exports one account: reading either file again,
// or both, after the change adds nothing and keeps every stored id.
TEST(StatementNames, RowsStoredUnderTheSharedAccountAreNotDoubled) {
  const fs::path a = kNamed / "export.csv", b = kNamed / "export (1).csv";
  const std::vector<std::vector<fs::path>> cases = {{a, b}, {b}, {a}};
  for (const auto& files : cases) {
    const test::TempDir data;
    test::seed_data_folder(data.path());
    fs::create_directories(data / "processed");
    // The stored month holds both exports under the single account "export", as its six ids are
    // checked next.
    fs::copy_file(kNamed / "shared_account" / "2026-11.json", data / "processed" / "2026-11.json");
    const Rows before = rows_of(data.path(), "2026-11");
    ASSERT_EQ(before.ids.size(), 6u);
    import(data.path(), files);
    const Rows after = rows_of(data.path(), "2026-11");
    // Reading the files again keeps exactly the stored ids. Rows already stored under "export" are
    // not added again under export_(1).
    EXPECT_EQ(after.ids, before.ids) << files.size() << " " << files[0];
    EXPECT_EQ(after.accounts, std::set<std::string>{"export"});
  }
}

// A savings export whose days are all at most 12: the reading that puts the rows in date order
// wins; where both or neither do, month first, with a note.
TEST(StatementNames, DatesThatReadBothWaysTakeTheReadingOfTheRowsOrder) {
  // Exact advisory text; only notes matching it count as the either-way note.
  const std::string either_way =
      "Dates in savings.csv could be read either way (DD/MM/YYYY or MM/DD/YYYY) and the order "
      "of the rows does not tell which \u2014 defaulted to MM/DD/YYYY. Verify month assignments "
      "in the dashboard.";
  struct Case {
    std::string name;
    std::vector<std::string> dates;
    std::vector<std::string> months;
    bool noted;
  };
  // Rising day first: Oct 5, Oct 12, Nov 2, Nov 9 are in order, while month-first gives May, Dec,
  // Feb, Sep. A falling order counts too. In "neither", month-first gives May 10, Feb 11, Dec 10,
  // so months 02, 05, 12.
  const std::vector<Case> cases = {
      {"rising day first",
       {"05/10/2026", "12/10/2026", "02/11/2026", "09/11/2026"},
       {"2026-10", "2026-11"},
       false},
      {"falling day first",
       {"09/11/2026", "02/11/2026", "12/10/2026", "05/10/2026"},
       {"2026-10", "2026-11"},
       false},
      {"rising month first",
       {"10/05/2026", "10/12/2026", "11/02/2026"},
       {"2026-10", "2026-11"},
       false},
      {"both readings in order", {"01/02/2026", "01/03/2026"}, {"2026-01"}, true},
      {"neither reading in order",
       {"05/10/2026", "02/11/2026", "12/10/2026"},
       {"2026-02", "2026-05", "2026-12"},
       true},
      {"one row", {"05/10/2026"}, {"2026-05"}, true},
      {"a day above 12 decides as before",
       {"05/10/2026", "13/10/2026", "02/11/2026"},
       {"2026-10", "2026-11"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir data, in;
    test::seed_data_folder(data.path());
    std::string text = "Date,Description,Amount\n";
    // Each row gets its own description, "INTEREST i", so equal amounts on one day still stay
    // separate rows.
    for (size_t i = 0; i < c.dates.size(); ++i)
      text += c.dates[i] + ",INTEREST " + std::to_string(i) + ",1.00\n";
    test::write_file(in / "savings.csv", text);
    const Json result = import(data.path(), {in / "savings.csv"});
    std::vector<std::string> months;
    // touched_months comes in ascending order: the "neither" case's rows in May, Feb, Dec give
    // 2026-02, 2026-05, 2026-12.
    for (const auto& m : result["touched_months"]) months.push_back(m);
    EXPECT_EQ(months, c.months);
    bool noted = false;
    // Other notes are ignored; only the advisory's presence and its file are checked.
    for (const auto& n : result["notes"]) {
      if (n["message"] != either_way) continue;
      noted = true;
      EXPECT_EQ(n["file"], "savings.csv");
    }
    EXPECT_EQ(noted, c.noted) << result["notes"].dump(1);
  }
}

}  // namespace
}  // namespace dkt
