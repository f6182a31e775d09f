// Bank-feed transactions that come back changed: the month pipeline with the real loaders over
// raw Plaid and SimpleFIN files written for each case.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "processing/feeds/pending.hpp"
#include "processing/feeds/versions.hpp"
#include "processing/month/edits.hpp"
#include "processing/month/process_month.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "support/feed_rows.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

using test::ptx;
using test::sftx;

TEST(RawFileStamp, TakesTheStampAtTheEndOfFeedFileNames) {
  struct Case {
    std::string name;
    std::string stamp;
  };
  for (const Case& c : std::vector<Case>{
           {"plaid_item_1_2025-03-14T093015.json", "2025-03-14T093015"},
           {"plaid_item_1_2025-03-14T093015.removed.json", "2025-03-14T093015"},
           {"simplefin_simplefin_bank_example_com_2025-11-02T000001.json", "2025-11-02T000001"},
           {"plaid_item_1_2025-03-14T093015-2.json", "2025-03-14T093015-000002"},
           {"plaid_item_1_2025-03-14T093015-12.removed.json", "2025-03-14T093015-000012"},
           {"plaid_a.json", ""},
           {"plaid_item_2025-03-14 093015.json", ""},
           {"chase_2025-03-14T093015.json", ""},
       }) {
    // Streaming the name into the failure message identifies which row of the table failed, since
    // all rows share one assertion.
    EXPECT_EQ(raw_file_stamp(c.name), c.stamp) << c.name;
  }
  // Files of one second sort as they were written, unlike their names.
  EXPECT_LT(raw_file_stamp("plaid_i_2025-03-14T093015.json"),
            raw_file_stamp("plaid_i_2025-03-14T093015-9.json"));
  // The suffix is padded to six digits so plain string comparison follows write order: unpadded,
  // "-10" would sort before "-9" because '1' is less than '9', but "-000009" sorts before
  // "-000010".
  EXPECT_LT(raw_file_stamp("plaid_i_2025-03-14T093015-9.json"),
            raw_file_stamp("plaid_i_2025-03-14T093015-10.json"));
}

// Each test gets its own temp dir as the data folder. Categorisation returns no suggestions and
// "today" is fixed, so the outcomes depend only on the raw files a test writes.
class FeedVersionsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data paths point at this test's temp dir before it is seeded, so the pipeline reads and
    // writes only under it.
    init_data_paths(dir.path());
    test::seed_data_folder(dir.path());
    deps = default_pipeline_deps();
    // With an empty categorisation result, rows keep their defaults.
    // TheNewestVersionTakesOverWhatTheUserSet expects "Uncategorized" and "Needs Review" on a row
    // the user never edited.
    deps.categorize = [](const std::vector<Transaction>&, const Json&) { return Json::object(); };
    deps.today = [] { return std::string("2025-12-31"); };
  }

  // Into the raw folder `month`.
  void plaid(const std::string& month, const std::string& stamp, Json added,
             Json modified = Json::array(), const std::string& item = "item1") {
    // There is one account, "acc", named Card with mask 0042.
    // TransactionsWhoseFieldsGiveOneIdKeepARowEach expects the account label "Card ****0042" in
    // row ids, so the label comes from the name and the mask.
    Json doc = {{"item_id", item},
                {"institution_name", "First Bank"},
                {"accounts", {{{"account_id", "acc"}, {"name", "Card"}, {"mask", "0042"}}}},
                {"added", std::move(added)},
                {"modified", std::move(modified)}};
    // The name has the form plaid_<item>_<stamp>.json, which raw_file_stamp reads. The stamp
    // passed here therefore decides which version of a transaction is newer.
    test::write_file(raw(month) / ("plaid_" + item + "_" + stamp + ".json"), doc.dump(2));
  }

  void simplefin(const std::string& month, const std::string& stamp, Json txs) {
    // Unlike simplefin_file, this writes no fetch_window. A fetch written this way gives no range
    // of days it covered.
    Json doc = {{"errors", Json::array()},
                {"accounts",
                 {{{"id", "acc-1"},
                   {"name", "Visa"},
                   {"org", {{"name", "Bank"}}},
                   {"transactions", std::move(txs)}}}}};
    // Every file written here shares one prefix and differs only by stamp. Two calls with the same
    // month and stamp overwrite each other.
    test::write_file(raw(month) / ("simplefin_simplefin_bank_" + stamp + ".json"), doc.dump(2));
  }

  // Every raw file of these months in one run, as a sync hands them over.
  ProcessOutcome sync(const std::vector<std::string>& months) {
    // Every entry of each named raw folder is passed in one call, including files that earlier
    // runs already read. The tests rely on re-reading being harmless.
    std::vector<fs::path> files;
    for (const auto& m : months)
      for (const auto& e : fs::directory_iterator(raw(m))) files.push_back(e.path());
    std::ostringstream log;
    // The month argument is the same on every call. Rows still land in the months of their own
    // dates: touched_months in several tests lists months other than this one.
    return process("2025-10", std::nullopt, files, deps, log);
  }

  // A SimpleFIN file of its own name, with the window of the fetch that wrote it when given.
  void simplefin_file(const std::string& month, const std::string& name, Json accounts,
                      Json window = nullptr) {
    // The caller picks the file name and the accounts, so tests can rename an account or
    // institution or model two accounts in one fetch.
    Json doc = {{"errors", Json::array()}, {"accounts", std::move(accounts)}};
    // The fetch window is written only when one is given. Tests on pending rows use it to say
    // which days a later fetch asked about.
    if (!window.is_null()) doc["fetch_window"] = std::move(window);
    test::write_file(raw(month) / name, doc.dump(2));
  }
  static Json sf_account(const std::string& id, const std::string& name, const std::string& org,
                         Json txs) {
    return Json{{"id", id}, {"name", name}, {"org", {{"name", org}}}, {"transactions", txs}};
  }
  // The stored months as an earlier build wrote them: without these members of `raw`.
  void strip_raw(const std::vector<std::string>& members) {
    // This rewrites every stored month, erasing the named keys from each row's raw object. It
    // makes the months look as if stored before those marks existed, while leaving the raw folders
    // untouched.
    for (const auto& e : fs::directory_iterator(dir.path() / "processed")) {
      Json doc = load_json(e.path());
      for (auto& t : doc["transactions"])
        for (const auto& m : members) t["raw"].erase(m);
      save_json(e.path(), doc);
    }
  }

  fs::path raw(const std::string& month) const { return dir.path() / "raw" / month; }
  Json month(const std::string& m) const {
    return load_json(dir.path() / "processed" / (m + ".json"));
  }
  // "<date> <vendor> <amount>" of each live row in every stored month.
  std::vector<std::string> live() const {
    std::vector<std::string> rows;
    for (const char* m : {"2025-09", "2025-10", "2025-11"}) {
      // A month that has no stored file is skipped, because some tests never produce 2025-09 or
      // delete a month on purpose.
      if (!fs::exists(dir.path() / "processed" / (std::string(m) + ".json"))) continue;
      const Json doc = month(m);
      for (const auto& t : doc["transactions"]) {
        if (t["deleted"].get<bool>()) continue;
        std::ostringstream row;
        // The amount prints with default stream formatting, six significant digits with no
        // trailing zeros: 21.25 prints as "21.25", 5.0 as "5" and 42.10 as "42.1". Expected rows
        // are written that way.
        row << t["date"].get<std::string>() << " " << t["vendor_raw"].get<std::string>() << " "
            << t["amount"].get<double>();
        rows.push_back(row.str());
      }
    }
    return rows;
  }
  double expenses(const std::string& m) const {
    // The tests treat this total as the sum over live rows only. Rows kept but marked deleted add
    // nothing, which is how they check that a replaced version stops counting.
    return month(m)["summary"]["expense_total"].get<double>();
  }
  void edit(const std::string& m, const Json& fields) {
    Json doc = month(m);
    // The fields are applied to every row of the month, and the file is saved directly without the
    // edit commands. No user_deleted or other mark is written. Tests use this to mimic months
    // edited by an earlier build.
    for (auto& t : doc["transactions"]) t.update(fields);
    save_json(dir.path() / "processed" / (m + ".json"), doc);
  }

  test::TempDir dir;
  PipelineDeps deps;
};

TEST_F(FeedVersionsRun, SimplefinFilesWithOneIdKeepTheNewest) {
  // Both files carry SimpleFIN id sf1 with different amounts. The file with the later stamp holds
  // the live version.
  simplefin("2025-10", "2025-10-30T080000", {sftx("sf1", "2025-10-30", "-18.25", "CAFE")});
  simplefin("2025-10", "2025-11-01T080000", {sftx("sf1", "2025-10-30", "-21.25", "CAFE")});
  EXPECT_EQ(sync({"2025-10"}).touched_months, (std::vector<std::string>{"2025-10"}));
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-30 CAFE 21.25"}));
  // The older version is not dropped: two rows are stored, but only one is counted
  // (transaction_count 1, expenses 21.25).
  EXPECT_EQ(month("2025-10")["transactions"].size(), 2u);
  EXPECT_EQ(expenses("2025-10"), 21.25);
  EXPECT_EQ(month("2025-10")["summary"]["transaction_count"], 1);
}

TEST_F(FeedVersionsRun, PlaidModifiedComesAfterAddedInOneFile) {
  // Within one Plaid file, "modified" is applied after "added" even though both share a stamp. The
  // pending 18.25 must give way to the 21.25 correction.
  plaid("2025-10", "2025-10-31T080000", {ptx("p1", "2025-10-30", 18.25, "CAFE", true)},
        {ptx("p1", "2025-10-30", 21.25, "CAFE")});
  sync({"2025-10"});
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-30 CAFE 21.25"}));
  EXPECT_EQ(expenses("2025-10"), 21.25);
}

TEST_F(FeedVersionsRun, AVersionMovedToTheNextMonthAndTheOlderFolderProcessedAgain) {
  plaid("2025-10", "2025-10-31T080000", {ptx("p1", "2025-10-31", 18.25, "CAFE", true)});
  sync({"2025-10"});
  EXPECT_EQ(expenses("2025-10"), 18.25);

  // It posts on November 2nd with a tip: the October row goes, and October's totals with it.
  plaid("2025-11", "2025-11-03T080000", {}, {ptx("p1", "2025-11-02", 21.25, "CAFE")});
  // The October row only gets marked out, yet October is reported as touched. Its stored totals
  // change from 18.25 to 0.
  EXPECT_EQ(sync({"2025-11"}).touched_months, (std::vector<std::string>{"2025-10", "2025-11"}));
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-11-02 CAFE 21.25"}));
  EXPECT_EQ(expenses("2025-10"), 0.0);
  EXPECT_EQ(month("2025-10")["summary"]["transaction_count"], 0);
  EXPECT_EQ(expenses("2025-11"), 21.25);

  // A later sync writes to October and runs over its folder again, first file included.
  plaid("2025-10", "2025-11-05T080000", {ptx("p2", "2025-10-20", 5.0, "BAKERY")});
  EXPECT_EQ(sync({"2025-10"}).touched_months, (std::vector<std::string>{"2025-10"}));
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-20 BAKERY 5", "2025-11-02 CAFE 21.25"}));
  EXPECT_EQ(expenses("2025-10"), 5.0);
}

TEST_F(FeedVersionsRun, TheStampDecidesNotTheOrderOfTheFolders) {
  // The newer version lies in the folder read first.
  plaid("2025-11", "2025-11-01T080000", {ptx("p1", "2025-11-01", 18.25, "CAFE", true)});
  // The October folder holds the newer stamp. Read in one run with the folder of the older pending
  // form, the stamps make the 21.25 form dated in October live.
  plaid("2025-10", "2025-11-03T080000", {}, {ptx("p1", "2025-10-31", 21.25, "CAFE")});
  EXPECT_EQ(sync({"2025-10", "2025-11"}).touched_months,
            (std::vector<std::string>{"2025-10", "2025-11"}));
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-31 CAFE 21.25"}));
  // Reading only November's folder again still leaves its older form out, so the stamps are
  // weighed against what is already stored, not only within the run.
  sync({"2025-11"});
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-31 CAFE 21.25"}));
  EXPECT_EQ(expenses("2025-11"), 0.0);
}

TEST_F(FeedVersionsRun, TheNewestVersionTakesOverWhatTheUserSet) {
  struct Case {
    std::string what;
    Json edit;
    // When the user deleted the row, the newer version takes the deletion but keeps the default
    // category, subcategory and notes.
    Json expected;  // of the newest version
    double expenses;
  };
  for (const Case& c : std::vector<Case>{
           {"category and notes",
            {{"category", "Groceries"}, {"subcategory", "Supermarket"}, {"notes", "weekly"}},
            {{"category", "Groceries"},
             {"subcategory", "Supermarket"},
             {"notes", "weekly"},
             {"deleted", false}},
            21.25},
           {"deletion",
            {{"deleted", true}},
            {{"category", "Uncategorized"},
             {"subcategory", "Needs Review"},
             {"notes", ""},
             {"deleted", true}},
            0.0},
       }) {
    SCOPED_TRACE(c.what);
    // Both folders are cleared so each case starts with no raw files and no stored months.
    fs::remove_all(dir.path() / "raw");
    fs::remove_all(dir.path() / "processed");
    simplefin("2025-10", "2025-10-30T080000", {sftx("sf1", "2025-10-30", "-18.25", "CAFE")});
    sync({"2025-10"});
    edit("2025-10", c.edit);
    simplefin("2025-10", "2025-11-01T080000", {sftx("sf1", "2025-10-30", "-21.25", "CAFE")});
    sync({"2025-10"});

    const Json txs = month("2025-10")["transactions"];
    ASSERT_EQ(txs.size(), 2u);
    // The older version stays first in the file and is marked deleted. The newer version follows
    // it, carrying the user's fields.
    EXPECT_EQ(txs[0]["amount"], 18.25);
    EXPECT_EQ(txs[0]["deleted"], true);
    EXPECT_EQ(txs[1]["amount"], 21.25);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(txs[1][key], value) << key;
    EXPECT_EQ(expenses("2025-10"), c.expenses);
  }
}

TEST_F(FeedVersionsRun, ARemovalNamesTheMonthItCannotReadAndRefreshesTheOthers) {
  plaid("2025-10", "2025-10-06T080000", {ptx("p1", "2025-10-05", 10.0, "SHOP")});
  sync({"2025-10"});
  // Cut short where it holds a row the removal may name.
  test::write_file(dir.path() / "processed" / "2025-11.json",
                   R"({"month": "2025-11", "transactions": [{"raw": {"plaid_transaction_id": )");
  test::write_file(raw("2025-12") / "plaid_item1_2025-12-01T080000.removed.json",
                   R"({"item_id": "item1", "removed": [{"transaction_id": "p1"}]})");
  const ProcessOutcome out = sync({"2025-12"});
  ASSERT_EQ(out.skipped_files.size(), 1u);
  // The unreadable month is reported as a skipped entry named after the merge, not as a failed
  // run. The removal is still applied to the October month that could be read.
  EXPECT_EQ(out.skipped_files[0]["file"], "<merge of 2025-11>");
  // Only October is listed as touched. The truncated November file is left as it was.
  EXPECT_EQ(out.touched_months, (std::vector<std::string>{"2025-10"}));
  EXPECT_EQ(expenses("2025-10"), 0.0);
}

TEST_F(FeedVersionsRun, SimplefinAccountsThatNumberAlikeKeepTheirRows) {
  auto account = [](const char* id, const char* name, Json txs) {
    return Json{{"id", id}, {"name", name}, {"org", {{"name", "Bank"}}}, {"transactions", txs}};
  };
  // Two accounts each use SimpleFIN ids "1" and "2". All four rows must survive: 30 + 22 + 15 + 10
  // = 77 of expenses.
  const Json doc = {{"errors", Json::array()},
                    {"accounts",
                     {account("chq-1111", "Chequing",
                              {sftx("1", "2025-10-05", "-30.00", "GROCER"),
                               sftx("2", "2025-10-06", "-22.00", "PHARMACY")}),
                      account("sav-2222", "Savings",
                              {sftx("1", "2025-10-05", "-15.00", "FEE"),
                               sftx("2", "2025-10-06", "-10.00", "GYM")})}}};
  test::write_file(raw("2025-10") / "simplefin_simplefin_bank_2025-10-07T080000.json", doc.dump());
  sync({"2025-10"});
  EXPECT_EQ(expenses("2025-10"), 77.0);
  EXPECT_EQ(live().size(), 4u);
}

TEST_F(FeedVersionsRun, APendingChargeThatPostsUnchangedUnderANewIdCounts) {
  // The pending charge posts under a new id (bq) with the same date, amount and vendor, while bp
  // is removed in a file with the same stamp.
  plaid("2025-11", "2025-11-04T080000", {ptx("bp", "2025-11-03", 42.10, "BOOKSTORE", true)});
  sync({"2025-11"});
  plaid("2025-11", "2025-11-06T080000", {ptx("bq", "2025-11-03", 42.10, "BOOKSTORE")});
  test::write_file(raw("2025-11") / "plaid_item1_2025-11-06T080000.removed.json",
                   R"({"item_id": "item1", "removed": [{"transaction_id": "bp"}]})");
  sync({"2025-11"});
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-11-03 BOOKSTORE 42.1"}));
  // Exactly one BOOKSTORE row counts, not zero and not two.
  EXPECT_EQ(expenses("2025-11"), 42.1);
  const Json stored = month("2025-11")["transactions"];

  // Built again from the same raw files in one run.
  fs::remove_all(dir.path() / "processed");
  sync({"2025-11"});
  // Rebuilding from the same raw files in one run must store the same rows, including ids and the
  // row kept deleted, as the two separate syncs did.
  EXPECT_EQ(month("2025-11")["transactions"], stored);
}

TEST_F(FeedVersionsRun, TransactionsWhoseFieldsGiveOneIdKeepARowEach) {
  // Two fares of one day; the second coffee corrected to look like the first.
  plaid("2025-11", "2025-11-05T080000",
        {ptx("m1", "2025-11-04", 2.75, "METRO"), ptx("m2", "2025-11-04", 2.75, "METRO"),
         ptx("x1", "2025-11-04", 4.50, "COFFEE"), ptx("x2", "2025-11-04", 4.75, "COFFEE")});
  sync({"2025-11"});
  const std::string first_fare = month("2025-11")["transactions"][0]["id"];
  // The id takes the portal, the account label built from name and mask, and the date, amount and
  // vendor. The first fare's id is what these fields give directly.
  EXPECT_EQ(first_fare,
            Transaction::make_id("plaid", "Card ****0042", "2025-11-04", 2.75, "METRO"));
  plaid("2025-11", "2025-11-07T080000", {}, {ptx("x2", "2025-11-04", 4.50, "COFFEE")});
  sync({"2025-11"});
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-11-04 METRO 2.75", "2025-11-04 METRO 2.75",
                                              "2025-11-04 COFFEE 4.5", "2025-11-04 COFFEE 4.5"}));
  // Giving colliding rows distinct ids must not change the id of the first one stored.
  EXPECT_EQ(month("2025-11")["transactions"][0]["id"], first_fare);

  // Removing one fare leaves the other.
  test::write_file(raw("2025-12") / "plaid_item1_2025-12-01T080000.removed.json",
                   R"({"item_id": "item1", "removed": [{"transaction_id": "m2"}]})");
  sync({"2025-12"});
  // Removing m2 leaves one fare and both coffees: 2.75 + 4.5 + 4.5 = 11.75.
  EXPECT_EQ(expenses("2025-11"), 11.75);
}

TEST_F(FeedVersionsRun, ARemovalReachesRowsReadAfterIt) {
  struct Case {
    std::string what;
    // Each inner vector is one sync call. The entry "delete" instead removes October's stored
    // month file.
    std::vector<std::vector<std::string>> runs;  // raw folders of each run
  };
  for (const Case& c : std::vector<Case>{
           {"in one run", {{"2025-10", "2025-11"}}},
           {"newer folder first", {{"2025-11"}, {"2025-10"}}},
           {"month deleted, its folder again", {{"2025-10"}, {"2025-11"}, {"delete"}, {"2025-10"}}},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.path() / "raw");
    fs::remove_all(dir.path() / "processed");
    plaid("2025-10", "2025-10-31T080000",
          {ptx("p1", "2025-10-30", 18.25, "CAFE", true), ptx("g1", "2025-10-12", 3.0, "GUM")});
    plaid("2025-10", "2025-11-02T080000", {ptx("p2", "2025-10-30", 21.25, "CAFE")});
    // The removal of p1 sits in the November folder, while p1's rows sit in October's. In the
    // second and third cases it is read before or apart from them.
    test::write_file(raw("2025-11") / "plaid_item1_2025-11-02T080000.removed.json",
                     R"({"item_id": "item1", "removed": [{"transaction_id": "p1"}]})");
    for (const auto& folders : c.runs) {
      if (folders[0] == "delete") {
        fs::remove(dir.path() / "processed" / "2025-10.json");
      } else {
        sync(folders);
      }
    }
    // GUM and the newer CAFE p2 survive: 3 + 21.25 = 24.25. The pending p1 stays out in every
    // order.
    EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-12 GUM 3", "2025-10-30 CAFE 21.25"}));
    EXPECT_EQ(expenses("2025-10"), 24.25);
  }
}

TEST_F(FeedVersionsRun, AChangedFormComesAfterTheFirstFormsOfItsSyncInEveryFolder) {
  // The pending charge posts a day earlier, in the month before; both files of one sync.
  plaid("2025-11", "2025-11-03T080000", {ptx("k1", "2025-11-01", 6.0, "KIOSK", true)});
  // Both files share one stamp. The modified form in the October folder must still win over the
  // pending form added in the November folder.
  plaid("2025-10", "2025-11-03T080000", {}, {ptx("k1", "2025-10-31", 6.5, "KIOSK")});
  sync({"2025-10", "2025-11"});
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-31 KIOSK 6.5"}));

  // A later sync writes to November, whose folder is read again.
  plaid("2025-11", "2025-11-08T080000", {ptx("b1", "2025-11-07", 5.0, "BAKERY")});
  // Re-reading November's folder meets the pending k1 again, and it must not come back.
  sync({"2025-11"});
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-31 KIOSK 6.5", "2025-11-07 BAKERY 5"}));
  EXPECT_EQ(expenses("2025-11"), 5.0);

  // Folder by folder from nothing, either order.
  for (const auto& order :
       std::vector<std::vector<std::string>>{{"2025-10", "2025-11"}, {"2025-11", "2025-10"}}) {
    fs::remove_all(dir.path() / "processed");
    // Each folder is synced on its own from an empty processed folder. Both orders must end with
    // the same live rows.
    for (const auto& folder : order) sync({folder});
    EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-31 KIOSK 6.5", "2025-11-07 BAKERY 5"}))
        << order[0] << " first";
  }
}

TEST_F(FeedVersionsRun, FilesWithoutStampsAreOrderedByTheirNames) {
  // Rows before the transaction in the older file move it further down that file.
  for (size_t before : {0, 3}) {
    SCOPED_TRACE(before);
    fs::remove_all(dir.path() / "raw");
    fs::remove_all(dir.path() / "processed");
    Json older = Json::array();
    for (size_t k = 0; k < before; ++k)
      older.push_back(ptx("o" + std::to_string(k), "2025-11-0" + std::to_string(k + 1), 1.0,
                          "SHOP " + std::to_string(k)));
    older.push_back(ptx("u1", "2025-11-07", 25.0, "HARDWARE"));
    auto write = [this](const std::string& name, Json added) {
      // These documents have no item_id and no mask, and their names carry no stamp.
      // raw_file_stamp gives them an empty stamp, so only the names order them: _b after _a.
      const Json doc = {{"accounts", {{{"account_id", "acc"}, {"name", "Card"}}}},
                        {"added", std::move(added)}};
      test::write_file(raw("2025-11") / name, doc.dump());
    };
    write("plaid_export_a.json", older);
    write("plaid_export_b.json", {ptx("u1", "2025-11-07", 30.0, "HARDWARE")});
    sync({"2025-11"});
    EXPECT_EQ(expenses("2025-11"), 30.0 + before);
  }
}

TEST_F(FeedVersionsRun, OtherPortalsAndRowsWithoutProviderIdsAreUntouched) {
  // Two Plaid rows have an empty id but differ in amount, and t1 reuses the SimpleFIN row's id on
  // another portal.
  plaid("2025-10", "2025-10-06T080000",
        {ptx("t1", "2025-10-05", 10.0, "SHOP"), ptx("", "2025-10-05", 3.0, "KIOSK"),
         ptx("", "2025-10-05", 4.0, "KIOSK")});
  simplefin("2025-10", "2025-10-07T080000",
            {sftx("t1", "2025-10-05", "-12.00", "SHOP"), sftx("", "2025-10-05", "-2.00", "KIOSK")});
  sync({"2025-10"});
  // No row replaces another: ids only match within one portal, and an empty id is never matched.
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-05 SHOP 10", "2025-10-05 KIOSK 3",
                                              "2025-10-05 KIOSK 4", "2025-10-05 SHOP 12",
                                              "2025-10-05 KIOSK 2"}));
}

TEST_F(FeedVersionsRun, ReconciliationSeesOnlyTheLiveVersion) {
  simplefin("2025-10", "2025-10-06T080000", {sftx("sf1", "2025-10-05", "-18.25", "CAFE")});
  simplefin("2025-10", "2025-10-08T080000", {sftx("sf1", "2025-10-05", "-21.25", "CAFE")});
  // p1 and p2 match both SimpleFIN forms by date and amount. Only the live SimpleFIN 21.25 should
  // be paired.
  plaid("2025-10", "2025-10-09T080000",
        {ptx("p1", "2025-10-05", 18.25, "CAFE"), ptx("p2", "2025-10-05", 21.25, "CAFE")});
  sync({"2025-10"});
  auto ids_of_issues = [this] {
    const Json doc = month("2025-10");
    std::map<std::string, std::string> label;
    for (const auto& t : doc["transactions"])
      label[t["id"]] = t["portal"].get<std::string>() + " " + t["amount"].dump();
    std::vector<std::vector<std::string>> issues;
    for (const auto& issue : doc["reconciliation"]) {
      auto& ids = issues.emplace_back();
      for (const auto& id : issue["transaction_ids"]) ids.push_back(label[id]);
    }
    return issues;
  };
  const std::vector<std::vector<std::string>> expected = {{"plaid 21.25", "simplefin 21.25"}};
  EXPECT_EQ(ids_of_issues(), expected);

  // A later run that sees none of these transactions again keeps it so.
  plaid("elsewhere", "2025-10-20T080000", {ptx("p3", "2025-10-19", 7.0, "BAKERY")}, {}, "item2");
  sync({"elsewhere"});
  EXPECT_EQ(ids_of_issues(), expected);
}

TEST_F(FeedVersionsRun, AVersionSetOutByTheProgramHandsOnNoDeletion) {
  struct Case {
    std::string what;
    std::function<void()> pending, posted;
    bool user_deleted;
  };
  // The pending form is written into October's folder and the posted form into November's. Each
  // sync in the loop reads one folder.
  const auto plaid_pending = [this] {
    plaid("2025-10", "2025-10-31T080000", {ptx("c1", "2025-10-31", 18.25, "CAFE", true)});
  };
  const auto plaid_posted = [this] {
    plaid("2025-11", "2025-11-03T080000", {}, {ptx("c1", "2025-11-02", 21.25, "CAFE")});
  };
  const auto sf_pending = [this] {
    simplefin("2025-10", "2025-10-31T080000", {sftx("c1", "2025-10-31", "-18.25", "CAFE", true)});
  };
  const auto sf_posted = [this] {
    simplefin("2025-11", "2025-11-03T080000", {sftx("c1", "2025-11-02", "-21.25", "CAFE")});
  };
  for (const Case& c : std::vector<Case>{
           {"Plaid, modified", plaid_pending, plaid_posted, false},
           {"SimpleFIN, the same id posted", sf_pending, sf_posted, false},
           {"Plaid, the pending form deleted by the user", plaid_pending, plaid_posted, true},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.path() / "raw");
    fs::remove_all(dir.path() / "processed");
    c.pending();
    sync({"2025-10"});
    if (c.user_deleted) {
      std::ostringstream log;
      // The first row is the pending one. cmd_delete marks it as deleted by the user, which the
      // test later reads as raw.user_deleted.
      cmd_delete("2025-10", month("2025-10")["transactions"][0]["id"], log);
    }
    c.posted();
    sync({"2025-11"});
    const Json october = month("2025-10")["transactions"][0];
    EXPECT_EQ(october["deleted"], true);
    // Both cases expect feed_out "replaced". user_deleted must match only what the user did, not
    // the program's own setting out. value() gives the default when the key is absent.
    EXPECT_EQ(october["raw"].value("feed_out", ""), "replaced");
    EXPECT_EQ(october["raw"].value("user_deleted", false), c.user_deleted);
    // October's folder read again keeps the mark as it is, before November is deleted from
    // the dashboard and after.
    sync({"2025-10"});
    // Re-reading October's folder must leave the row unchanged. It must also stay unchanged after
    // November's stored month is removed, which takes away the newer version it could be compared
    // with.
    EXPECT_EQ(month("2025-10")["transactions"][0], october);
    fs::remove(dir.path() / "processed" / "2025-11.json");
    sync({"2025-10"});
    EXPECT_EQ(month("2025-10")["transactions"][0], october);

    // The next sync reads November's folder again.
    sync({"2025-11"});
    // The posted form becomes live unless the user had deleted the pending form: 21.25 versus 0.
    EXPECT_EQ(expenses("2025-11"), c.user_deleted ? 0.0 : 21.25);
    EXPECT_EQ(live(), c.user_deleted ? std::vector<std::string>{}
                                     : std::vector<std::string>{"2025-11-02 CAFE 21.25"});
  }
}

TEST_F(FeedVersionsRun, ARemovedIdAddedAgainIsLiveInEveryRunOrder) {
  struct Case {
    std::string what;
    std::string readded_to;  // raw folder
    Json readded;
    std::string live;
    // When set, feed_out is stripped from the stored months just before the re-add is synced. The
    // removal then looks like a plain deletion.
    bool by_an_earlier_build;  // the removal stored without its reason
  };
  for (const Case& c : std::vector<Case>{
           {"the same form", "2025-10", ptx("p1", "2025-10-05", 10.0, "SHOP"), "2025-10-05 SHOP 10",
            false},
           {"another form, another month", "2025-11", ptx("p1", "2025-11-01", 11.0, "SHOP"),
            "2025-11-01 SHOP 11", false},
           {"the same form, removed by an earlier build", "2025-10",
            ptx("p1", "2025-10-05", 10.0, "SHOP"), "2025-10-05 SHOP 10", true},
       }) {
    for (bool one_run : {false, true}) {
      SCOPED_TRACE(c.what + (one_run ? ", in one run" : ", sync by sync"));
      fs::remove_all(dir.path() / "raw");
      fs::remove_all(dir.path() / "processed");
      // Three syncs: add p1, remove p1 (stamped later), add p1 again (stamped later still). In
      // one-run mode all three files are written first and read together.
      const std::vector<std::function<void()>> syncs = {
          [&] { plaid("2025-10", "2025-10-06T080000", {ptx("p1", "2025-10-05", 10.0, "SHOP")}); },
          [&] {
            test::write_file(raw("2025-10") / "plaid_item1_2025-10-08T080000.removed.json",
                             R"({"item_id": "item1", "removed": [{"transaction_id": "p1"}]})");
          },
          [&] { plaid(c.readded_to, "2025-10-10T080000", {c.readded}); },
      };
      for (size_t k = 0; k < syncs.size(); ++k) {
        syncs[k]();
        if (one_run) continue;
        if (k == 2 && c.by_an_earlier_build) strip_raw({"feed_out"});
        // The first two syncs read October's folder. The third reads the folder the re-add went
        // to.
        sync({k == 2 ? c.readded_to : "2025-10"});
      }
      if (one_run)
        sync(c.readded_to == "2025-10" ? std::vector<std::string>{"2025-10"}
                                       : std::vector<std::string>{"2025-10", "2025-11"});
      EXPECT_EQ(live(), (std::vector<std::string>{c.live}));
    }
  }
}

TEST_F(FeedVersionsRun, ASimplefinTransactionIsNamedByItsAccountsId) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, Json>> fetches;  // file name, accounts
    double expenses;
  };
  // One transaction, id "1", with 30 of expense. It appears in each fetch of the first two cases.
  const Json one = Json::array({sftx("1", "2025-10-05", "-30.00", "GROCER")});
  for (const Case& c : std::vector<Case>{
           {"account renamed",
            {{"simplefin_simplefin_Bank_2025-10-20T080000.json",
              Json::array({sf_account("acc-1", "Visa", "Bank", one)})},
             {"simplefin_simplefin_Bank_2025-10-27T080000.json",
              Json::array({sf_account("acc-1", "Visa Infinite", "Bank", one)})}},
            30.0},
           {"institution renamed",
            {{"simplefin_simplefin_Bank_2025-10-20T080000.json",
              Json::array({sf_account("acc-1", "Visa", "Bank", one)})},
             {"simplefin_simplefin_Bank_Co_2025-10-27T080000.json",
              Json::array({sf_account("acc-1", "Visa", "Bank Co", one)})}},
            30.0},
           {"two cards named alike",
            {{"simplefin_simplefin_Bank_2025-10-20T080000.json",
              {sf_account("card-a", "Visa", "Bank", {sftx("1", "2025-10-05", "-12.00", "BAR")}),
               sf_account("card-b", "Visa", "Bank",
                          {sftx("1", "2025-10-06", "-30.00", "GROCER")})}}},
            42.0},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.path() / "raw");
    fs::remove_all(dir.path() / "processed");
    for (const auto& [name, accounts] : c.fetches) {
      simplefin_file("2025-10", name, accounts);
      sync({"2025-10"});
    }
    EXPECT_EQ(expenses("2025-10"), c.expenses);
  }
}

TEST_F(FeedVersionsRun, ASimplefinRowStoredWithoutItsAccountsIdIsTheSameTransaction) {
  // The first sync after the upgrade reads only the posted form's folder.
  simplefin("2025-10", "2025-10-31T080000", {sftx("1", "2025-10-31", "-18.25", "CAFE", true)});
  sync({"2025-10"});
  // The stored pending row loses its account id, as if stored before that key was kept. November's
  // posted row with the same transaction id must still replace it.
  strip_raw({"simplefin_account_id"});
  simplefin("2025-11", "2025-11-03T080000", {sftx("1", "2025-11-02", "-21.25", "CAFE")});
  sync({"2025-11"});
  EXPECT_EQ(live(), (std::vector<std::string>{"2025-11-02 CAFE 21.25"}));
  EXPECT_EQ(expenses("2025-10"), 0.0);
}

TEST_F(FeedVersionsRun, APendingSimplefinRowALaterFetchNoLongerListsIsReplaced) {
  struct Case {
    std::string what;
    bool pending;
    Json window;          // of the later fetch
    std::string account;  // the later fetch reads
    std::vector<std::string> live;
  };
  const std::vector<std::string> replaced = {"2025-11-02 CAFE 21.25"};
  const std::vector<std::string> both = {"2025-10-31 CAFE 18.25", "2025-11-02 CAFE 21.25"};
  // This window reaches back over the pending row's day. The third case uses one that starts after
  // it.
  const Json covering = test::fetch_window("2025-10-04", "2025-11-04");
  for (const Case& c : std::vector<Case>{
           {"replaced", true, covering, "acc-1", replaced},
           {"posted rows stay", false, covering, "acc-1", both},
           {"the window does not reach its day", true,
            test::fetch_window("2025-11-01", "2025-11-04"), "acc-1", both},
           {"another account fetched", true, covering, "acc-2", both},
           {"a window of no whole seconds",
            true,
            {{"start", "soon"}, {"end", 1e300}},
            "acc-1",
            both},
       }) {
    // Each case runs in three ways: synced as written, both folders in one run, and November's
    // folder before October's. All must end the same.
    for (const char* order : {"sync by sync", "in one run", "newest folder first"}) {
      SCOPED_TRACE(c.what + ", " + order);
      fs::remove_all(dir.path() / "raw");
      fs::remove_all(dir.path() / "processed");
      simplefin_file("2025-10", "simplefin_simplefin_Bank_2025-10-31T080000.json",
                     {sf_account("acc-1", "Visa", "Bank",
                                 {sftx("sf-p", "2025-10-31", "-18.25", "CAFE", c.pending)})},
                     test::fetch_window("2025-10-01", "2025-11-01"));
      // Only in "sync by sync" is October processed before the later fetch is written.
      if (order == std::string("sync by sync")) sync({"2025-10"});
      // It posts under a new id; the later fetch asks for October's last days again.
      simplefin_file(
          "2025-11", "simplefin_simplefin_Bank_2025-11-03T080000.json",
          {sf_account(c.account, "Visa", "Bank", {sftx("sf-q", "2025-11-02", "-21.25", "CAFE")})},
          c.window);
      if (order == std::string("in one run")) {
        sync({"2025-10", "2025-11"});
      } else {
        sync({"2025-11"});
        if (order == std::string("newest folder first")) sync({"2025-10"});
      }
      EXPECT_EQ(live(), c.live);
    }
  }
}

TEST_F(FeedVersionsRun, APendingRowOfAnEarlierMonthIsSetOutByAFetchThatBringsNothingThere) {
  // A later fetch of its account: the folder it wrote, its stamp, its rows, and whether its
  // sync imported them.
  struct Fetch {
    std::string folder, stamp;
    Json txs;
    // A fetch left with imported false is written to its folder but not synced on its own. In
    // one-run mode it is still read with the rest.
    bool imported = true;
  };
  const Json none = Json::array();
  const Json bakery = {sftx("sf-n", "2025-11-02", "-4.00", "BAKERY")};
  struct Case {
    std::string what;
    std::vector<Fetch> later;
    std::vector<std::string> live;
  };
  for (const Case& c : std::vector<Case>{
           {"its account listed with no rows", {{"2025-11", "2025-11-03T080000", none}}, {}},
           {"rows only in November",
            {{"2025-11", "2025-11-03T080000", bakery}},
            {"2025-11-02 BAKERY 4"}},
           {"no rows, then rows only in November",
            {{"2025-11", "2025-11-03T080000", none}, {"2025-11", "2025-11-05T080000", bakery}},
            {"2025-11-02 BAKERY 4"}},
           // The next sync, a month later, reads only December's folder.
           {"one whose import failed, then one in the next month",
            {{"2025-11", "2025-11-28T080000", none, false}, {"2025-12", "2025-12-01T080000", none}},
            {}},
       }) {
    for (bool one_run : {false, true}) {
      SCOPED_TRACE(c.what + (one_run ? ", in one run" : ", sync by sync"));
      fs::remove_all(dir.path() / "raw");
      fs::remove_all(dir.path() / "processed");
      simplefin_file("2025-10", "simplefin_simplefin_Bank_2025-10-31T080000.json",
                     {sf_account("acc-1", "Visa", "Bank",
                                 {sftx("sf-p", "2025-10-30", "-18.25", "CAFE", true)})},
                     test::fetch_window("2025-10-01", "2025-11-01"));
      std::vector<std::string> folders = {"2025-10"};
      if (!one_run) sync({"2025-10"});
      for (const Fetch& f : c.later) {
        simplefin_file(f.folder, "simplefin_simplefin_Bank_" + f.stamp + ".json",
                       {sf_account("acc-1", "Visa", "Bank", f.txs)},
                       test::fetch_window("2025-10-04", "2025-12-02"));
        // A folder is added only when it differs from the last one added. Fetches in each case are
        // grouped by folder, so this avoids duplicates.
        if (folders.back() != f.folder) folders.push_back(f.folder);
        if (!one_run && f.imported) sync({f.folder});
      }
      if (one_run) sync(folders);
      EXPECT_EQ(live(), c.live);
      // In every case the October pending row is set out, leaving October's expenses at 0.
      EXPECT_EQ(expenses("2025-10"), 0.0);
    }
  }
}

TEST_F(FeedVersionsRun, APendingRowIsAskedAboutWhileItCountsOrAFetchLeftItOut) {
  const auto fetch = [this](const std::string& month, const std::string& stamp, Json txs) {
    simplefin_file(month, "simplefin_simplefin_Bank_" + stamp + ".json",
                   {sf_account("acc-1", "Visa", "Bank", std::move(txs))},
                   test::fetch_window("2025-09-01", "2025-11-06"));
    sync({month});
  };
  const auto pending = [&] {
    fetch("2025-10", "2025-10-31T080000",
          {sftx("p", "2025-10-30", "-18.25", "CAFE", true),
           sftx("q", "2025-10-12", "-4.00", "BAKERY")});
  };
  struct Case {
    std::string what;
    std::function<void()> history;
    std::optional<std::string> oldest;
  };
  for (const Case& c : std::vector<Case>{
           {"a pending row", pending, "2025-10-30"},
           {"the oldest of two",
            [&] {
              pending();
              fetch("2025-10", "2025-11-01T080000",
                    {sftx("r", "2025-10-20", "-3.00", "DELI", true),
                     sftx("p", "2025-10-30", "-18.25", "CAFE", true)});
            },
            "2025-10-20"},
           {"posted rows only",
            [&] { fetch("2025-10", "2025-10-31T080000", {sftx("p", "2025-10-30", "-1", "X")}); },
            std::nullopt},
           {"left out by a later fetch",
            [&] {
              pending();
              fetch("2025-11", "2025-11-03T080000", Json::array());
            },
            "2025-10-30"},
           {"posted under its id",
            [&] {
              pending();
              fetch("2025-11", "2025-11-03T080000", {sftx("p", "2025-11-02", "-21.25", "CAFE")});
            },
            std::nullopt},
           {"deleted by the user, as the bank may still drop or post it",
            [&] {
              pending();
              std::ostringstream log;
              const Json stored = month("2025-10");
              // Only rows flagged pending in raw are deleted through cmd_delete, leaving the
              // posted BAKERY live.
              for (const auto& t : stored["transactions"])
                if (t["raw"]["pending"] == true)
                  EXPECT_EQ(cmd_delete("2025-10", t["id"], log)["ok"], true);
              EXPECT_EQ(live(), (std::vector<std::string>{"2025-10-12 BAKERY 4"}));
            },
            "2025-10-30"},
           {"deleted under an earlier build, which kept no mark of whose deletion it was",
            [&] {
              pending();
              // A plain edit sets deleted without a user_deleted mark. The test expects such a row
              // not to be asked about.
              edit("2025-10", {{"deleted", true}});
            },
            std::nullopt},
           {"stored without its account's id, as no fetch can tell it gone",
            [&] {
              pending();
              strip_raw({"simplefin_account_id"});
            },
            std::nullopt},
           {"dated before the days asked about",
            [&] {
              fetch("2025-09", "2025-09-30T080000",
                    {sftx("p", "2025-09-29", "-18.25", "CAFE", true)});
            },
            std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.path() / "raw");
    fs::remove_all(dir.path() / "processed");
    c.history();
    // The second argument acts as a lower bound. A pending row dated in September gives no result,
    // though it counts as open.
    EXPECT_EQ(oldest_open_pending_date(dir.path() / "processed", "2025-10-01"), c.oldest);
  }
}

TEST_F(FeedVersionsRun, AStatementRunListsTheDuplicatesAFeedRunListed) {
  struct Case {
    std::string what;
    // Each case sets out c1 in a file stamped after the first: by a removal, or by a modified form
    // on another day.
    std::function<void()> out;  // c1 set out
  };
  for (const Case& c : std::vector<Case>{
           {"removed",
            [this] {
              test::write_file(raw("2025-10") / "plaid_item1_2025-10-08T080000.removed.json",
                               R"({"item_id": "item1", "removed": [{"transaction_id": "c1"}]})");
            }},
           {"replaced",
            [this] {
              plaid("2025-10", "2025-10-08T080000", {}, {ptx("c1", "2025-10-04", 18.25, "CAFE")});
            }},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.path() / "raw");
    fs::remove_all(dir.path() / "processed");
    plaid("2025-10", "2025-10-06T080000",
          {ptx("c1", "2025-10-05", 18.25, "CAFE", true), ptx("c2", "2025-10-05", 18.25, "DELI")});
    c.out();
    const fs::path statement = dir.path() / "statement.csv";
    test::write_file(statement, "Date,Description,Amount\n2025-10-05,CAFE,-18.25\n");
    // The statement is handed over first, then the raw feed files, all in one run.
    std::vector<fs::path> files = {statement};
    for (const auto& e : fs::directory_iterator(raw("2025-10"))) files.push_back(e.path());
    std::ostringstream log;
    process("2025-10", std::nullopt, files, deps, log);
    const Json issues = month("2025-10")["reconciliation"];
    ASSERT_EQ(issues.size(), 1u);
    // The feed run must still yield one issue naming two transactions, even though c1 has been set
    // out.
    EXPECT_EQ(issues[0]["transaction_ids"].size(), 2u) << issues.dump();

    // The statement picked again alone.
    process("2025-10", std::nullopt, {statement}, deps, log);
    EXPECT_EQ(month("2025-10")["reconciliation"], issues);
  }
}

// The user's edits, made with the edits tool on the latest month, through later forms.
class FeedUserEdits : public FeedVersionsRun {
 protected:
  // The stored row of `month` with this vendor and amount.
  std::string id_of(const std::string& m, const std::string& vendor, double amount) const {
    // This returns the first stored row of the month with this vendor and amount, deleted or not.
    // If none is found it adds a failure and returns an empty id, so the test goes on and reports
    // the miss.
    const Json doc = month(m);
    for (const auto& t : doc["transactions"])
      if (t["vendor_raw"] == vendor && t["amount"] == amount) return t["id"];
    ADD_FAILURE() << vendor << " " << amount << " not in " << m;
    return "";
  }
  Json row(const std::string& m, const std::string& vendor, double amount) const {
    // The row is found by the id id_of gave. It returns null when that id is empty or missing.
    const std::string id = id_of(m, vendor, amount);
    const Json doc = month(m);
    for (const auto& t : doc["transactions"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  void user_delete(const std::string& m, const std::string& vendor, double amount) {
    std::ostringstream log;
    // The deletion goes through cmd_delete, like the edits tool. The test then checks that the
    // tool left raw.user_deleted on the row.
    EXPECT_EQ(cmd_delete(m, id_of(m, vendor, amount), log)["ok"], true);
    EXPECT_EQ(row(m, vendor, amount)["raw"]["user_deleted"], true);
  }
  void user_recat(const std::string& m, const std::string& vendor, double amount,
                  bool update_cache) {
    std::ostringstream log;
    // The row is moved to Groceries/Supermarket. update_cache is passed through unchanged.
    EXPECT_EQ(
        cmd_recat(m, id_of(m, vendor, amount), "Groceries", "Supermarket", update_cache, log)["ok"],
        true);
  }
  std::set<fs::path> raw_files() const {
    std::set<fs::path> files;
    // An empty set is returned when raw has been removed, since a recursive iterator over a
    // missing directory would fail.
    if (!fs::exists(dir.path() / "raw")) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "raw"))
      if (e.is_regular_file()) files.insert(e.path());
    return files;
  }
  static std::vector<std::string> folders_of(const std::set<fs::path>& files) {
    std::set<std::string> folders;
    // The parent folder names go into a set, so each month folder is listed once and sorted.
    for (const auto& f : files) folders.insert(f.parent_path().filename().string());
    return {folders.begin(), folders.end()};
  }
  void plaid_removal(const std::string& m, const std::string& stamp, const std::string& id) {
    test::write_file(raw(m) / ("plaid_item1_" + stamp + ".removed.json"),
                     Json{{"item_id", "item1"}, {"removed", {{{"transaction_id", id}}}}}.dump());
  }
};

TEST_F(FeedUserEdits, ADeletionIsHandedOnToEveryLaterFormAlsoOneAlreadyStored) {
  struct Case {
    std::string what;
    std::string resent_to;     // raw folder of the form sent again
    bool by_an_earlier_build;  // the months stored without the marks
  };
  for (const Case& c : std::vector<Case>{
           {"sent again into its folder", "2025-10", false},
           {"sent again into the next month's folder", "2025-11", false},
           {"stored by an earlier build", "2025-10", true},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.path() / "raw");
    fs::remove_all(dir.path() / "processed");
    // The first form is 61.86. It is then modified to 64.10, and the user deletes that live form.
    plaid("2025-10", "2025-10-20T080000", {ptx("p1", "2025-10-18", 61.86, "GROCER")});
    sync({"2025-10"});
    plaid("2025-10", "2025-10-22T080000", {}, {ptx("p1", "2025-10-18", 64.10, "GROCER")});
    sync({"2025-10"});
    user_delete("2025-10", "GROCER", 64.10);
    // Both marks are erased, so the deletion looks like a plain deleted flag stored by an earlier
    // build.
    if (c.by_an_earlier_build) strip_raw({"feed_out", "user_deleted"});
    // The bank sends the first form again, then another.
    plaid(c.resent_to, "2025-10-25T080000", {}, {ptx("p1", "2025-10-18", 61.86, "GROCER")});
    sync({c.resent_to});
    EXPECT_EQ(expenses("2025-10"), 0.0);
    plaid(c.resent_to, "2025-10-27T080000", {}, {ptx("p1", "2025-10-18", 62.00, "GROCER")});
    sync({c.resent_to});
    EXPECT_EQ(live(), std::vector<std::string>{});
    EXPECT_EQ(expenses("2025-10"), 0.0);
    // The folders read again.
    sync({"2025-10"});
    EXPECT_EQ(expenses("2025-10"), 0.0);
  }
}

TEST_F(FeedUserEdits, TheFieldsAreHandedOnFromTheFormThatWasLive) {
  struct Case {
    std::string what;
    bool recat, remember, remove;
    bool by_an_earlier_build;  // the month stored without the marks
    std::vector<std::string> live;
    double expenses;
  };
  for (const Case& c : std::vector<Case>{
           {"deleted", false, false, true, false, {}, 0.0},
           {"recategorised and deleted", true, true, true, false, {}, 0.0},
           {"recategorised", true, false, false, false, {"2025-11-01 MARKET 45"}, 45.0},
           {"deleted, stored by an earlier build", false, false, true, true, {}, 0.0},
       }) {
    // The ids of the two forms of one sync fall either way round.
    for (double amount : {41.1, 42.2, 43.3, 44.4, 46.6, 47.7, 48.8, 49.9}) {
      SCOPED_TRACE(c.what + ", " + std::to_string(amount));
      fs::remove_all(dir.path() / "raw");
      fs::remove_all(dir.path() / "processed");
      // The category cache is removed and the folder reseeded. A category remembered by the case
      // that passes remember as true then cannot carry into the next iteration.
      fs::remove(dir.path() / "category_cache.json");
      test::seed_data_folder(dir.path());
      plaid("2025-10", "2025-10-13T080000", {ptx("m1", "2025-10-12", amount, "MARKET", true)},
            {ptx("m1", "2025-10-12", amount + 2, "MARKET")});
      sync({"2025-10"});
      if (c.recat) user_recat("2025-10", "MARKET", amount + 2, c.remember);
      if (c.remove) user_delete("2025-10", "MARKET", amount + 2);
      if (c.by_an_earlier_build) strip_raw({"feed_out", "user_deleted"});
      plaid("2025-11", "2025-11-02T080000", {}, {ptx("m1", "2025-11-01", 45.0, "MARKET")});
      sync({"2025-11"});
      EXPECT_EQ(live(), c.live);
      EXPECT_EQ(expenses("2025-11"), c.expenses);
      // The November form carries Groceries whenever the live October form was recategorised,
      // whether or not it was also deleted.
      EXPECT_EQ(row("2025-11", "MARKET", 45.0)["category"],
                c.recat ? "Groceries" : "Uncategorized");
    }
  }
}

// The user recategorises the row and then deletes it: both stand when the program sets it out
// and when it comes back.
TEST_F(FeedUserEdits, AVersionTheUserDeletedStaysDeletedWhenItGoesAndComesBack) {
  struct Case {
    std::string what;
    std::function<void()> first, gone, back;
    const char* set_out_as;  // the deleted row's feed_out once it went, null when unasked
    std::string cafe_month = "2025-11";
    bool another_pending = false;
  };
  // A pending refund of an earlier month that every fetch lists, or none. Where the fetch that
  // leaves the user's row out writes only into another folder, the refund alone has the run read
  // that fetch: the months come out the same either way.
  Json others;
  // The rows of one fetch, plus any shared pending ones, are split by the UTC month of each row's
  // posted time. One file per month folder is written, all with the same stamp and window. This
  // mirrors a single fetch spanning months.
  auto fetch = [this, &others](const std::string& stamp, const std::string& from,
                               const std::string& to, Json txs) {
    for (const auto& t : others) txs.push_back(t);
    std::map<std::string, Json> by_month;
    for (const auto& t : txs) {
      const std::time_t posted = t["posted"].get<int64_t>();
      std::tm day{};
      char month_name[8];
      // "%Y-%m" needs seven characters plus the terminator, which fits the 8-byte buffer.
      std::strftime(month_name, sizeof month_name, "%Y-%m", gmtime_r(&posted, &day));
      by_month[month_name].push_back(t);
    }
    for (const auto& [m, rows] : by_month) {
      simplefin_file(m, "simplefin_simplefin_Bank_" + stamp + ".json",
                     {sf_account("acc-1", "Visa", "Bank", rows)}, test::fetch_window(from, to));
    }
  };
  const Json bakery = sftx("sf-b", "2025-11-02", "-9.00", "BAKERY");
  const Json refund = sftx("sf-r", "2025-09-30", "4.00", "REFUND", true);
  const auto cafe = [](const std::string& date, bool pending) {
    return sftx("sf-p", date, "-18.25", "CAFE", pending);
  };
  // The date is captured by value. fetch and the others captured by reference must outlive the
  // returned step.
  const auto sf_listed = [&](const std::string& date) {
    return
        [&, date] { fetch("2025-11-05T080000", "2025-09-26", "2025-11-05", {cafe(date, true)}); };
  };
  // This fetch lists only BAKERY, over a window that reaches back over the CAFE dates. The user's
  // pending row is left out and set out.
  const auto sf_left_out = [&] {
    fetch("2025-11-07T080000", "2025-09-28", "2025-11-07", {bakery});
  };
  // BAKERY is listed again with the row's new form, pending on the same date or posted on a later
  // one, under the same id sf-p.
  const auto sf_back = [&](Json row) {
    return [&, row] { fetch("2025-11-09T080000", "2025-09-30", "2025-11-09", {bakery, row}); };
  };
  const auto plaid_first = [&] {
    plaid("2025-11", "2025-11-05T080000",
          {ptx("b1", "2025-11-02", 9.0, "BAKERY"), ptx("p1", "2025-11-03", 18.25, "CAFE")});
  };
  for (const Case& c : std::vector<Case>{
           {"SimpleFIN, listed again pending", sf_listed("2025-11-03"), sf_left_out,
            sf_back(cafe("2025-11-03", true)), kFeedReplaced},
           {"SimpleFIN, posted under the same id", sf_listed("2025-11-03"), sf_left_out,
            sf_back(cafe("2025-11-04", false)), kFeedReplaced},
           {"SimpleFIN, in the folder of no later fetch, listed again pending",
            sf_listed("2025-10-30"), sf_left_out, sf_back(cafe("2025-10-30", true)), kFeedReplaced,
            "2025-10", true},
           {"SimpleFIN, in the folder of no later fetch, posted under the same id",
            sf_listed("2025-10-30"), sf_left_out, sf_back(cafe("2025-10-31", false)), kFeedReplaced,
            "2025-10", true},
           {"SimpleFIN, in the folder of no later fetch, listed again pending, no other pending",
            sf_listed("2025-10-30"), sf_left_out, sf_back(cafe("2025-10-30", true)), nullptr,
            "2025-10"},
           {"SimpleFIN, in the folder of no later fetch, posted under the same id, no other "
            "pending",
            sf_listed("2025-10-30"), sf_left_out, sf_back(cafe("2025-10-31", false)), nullptr,
            "2025-10"},
           {"Plaid, removed and added again", plaid_first,
            [&] { plaid_removal("2025-11", "2025-11-07T080000", "p1"); },
            [&] {
              plaid("2025-11", "2025-11-09T080000", {ptx("p1", "2025-11-03", 18.25, "CAFE")});
            },
            kFeedRemoved},
           {"Plaid, changed and removed in one sync, added again in that form", plaid_first,
            [&] {
              plaid("2025-11", "2025-11-07T080000", {}, {ptx("p1", "2025-11-04", 19.75, "CAFE")});
              plaid_removal("2025-11", "2025-11-07T080000", "p1");
            },
            [&] {
              plaid("2025-11", "2025-11-09T080000", {ptx("p1", "2025-11-04", 19.75, "CAFE")});
            },
            kFeedRemoved},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.path() / "raw");
    fs::remove_all(dir.path() / "processed");
    others = c.another_pending ? Json::array({refund}) : Json::array();
    // The raw folders a step writes into, as a sync hands them over.
    auto step = [&](const std::function<void()>& write) {
      // Comparing raw files before and after gives the folders a step wrote into. Only those are
      // synced, as a sync hands them over.
      const std::set<fs::path> before = raw_files();
      write();
      std::set<fs::path> written;
      for (const auto& f : raw_files())
        if (!before.contains(f)) written.insert(f);
      sync(folders_of(written));
    };
    step(c.first);
    user_recat(c.cafe_month, "CAFE", 18.25, false);
    user_delete(c.cafe_month, "CAFE", 18.25);
    step(c.gone);
    const Json gone = row(c.cafe_month, "CAFE", 18.25)["raw"];
    // The check runs only when the case names how the program set the row out. user_deleted must
    // hold in every case.
    if (c.set_out_as) EXPECT_EQ(gone.value(kFeedOut, ""), c.set_out_as) << gone.dump();
    EXPECT_EQ(gone.value(kUserDeleted, false), true) << gone.dump();
    // After the row goes, November's expenses hold only BAKERY's 9. If CAFE was in October,
    // October's must be 0.
    EXPECT_EQ(expenses(c.cafe_month), c.cafe_month == "2025-11" ? 9.0 : 0.0);
    step(c.back);
    std::vector<std::string> live_rows = {"2025-11-02 BAKERY 9"};
    // SimpleFIN amounts are stored negated: "-18.25" becomes 18.25 and the refund's "4.00" becomes
    // -4. It is listed first because September's month comes first in live().
    if (c.another_pending) live_rows.insert(live_rows.begin(), "2025-09-30 REFUND -4");
    EXPECT_EQ(live(), live_rows);
    EXPECT_EQ(expenses("2025-11"), 9.0);
    const Json back = month(c.cafe_month);
    // Every stored CAFE form, including the one that came back, must keep the user's category and
    // deletion mark.
    for (const auto& t : back["transactions"])
      if (t["vendor_raw"] == "CAFE") {
        EXPECT_EQ(t["category"], "Groceries") << t.dump();
        EXPECT_EQ(t["raw"].value(kUserDeleted, false), true) << t.dump();
      }
    // All raw folders are read again at once. Totals and live rows must stay as they were.
    sync(folders_of(raw_files()));
    EXPECT_EQ(expenses("2025-11"), 9.0);
    EXPECT_EQ(live(), live_rows);
  }
}

// The month processor run as the desktop runs it after each sync, over the raw folders that
// received files.
TEST(FeedVersionsCli, ChangedAndRemovedRowsLeaveMonthsWhoseTotalsMatchTheirRows) {
  test::TempDir dir;
  const fs::path data = dir.path();
  test::seed_data_folder(data);
  const Json accounts = {{{"account_id", "acc"}, {"name", "Card"}, {"mask", "0042"}}};
  auto plaid_file = [&](const std::string& month, const std::string& stamp, Json added,
                        Json modified) {
    Json doc = {{"item_id", "item1"},
                {"institution_name", "First Bank"},
                {"accounts", accounts},
                {"added", std::move(added)},
                {"modified", std::move(modified)}};
    // All files use item1, and the stamp goes into the name, matching the form raw_file_stamp
    // reads.
    test::write_file(data / "raw" / month / ("plaid_item1_" + stamp + ".json"), doc.dump(2));
  };
  plaid_file("2025-10", "2025-10-31T080000",
             {ptx("g1", "2025-10-12", 10.0, "FRESH GROCER"), ptx("g2", "2025-10-20", 40.0, "GAS"),
              ptx("c1", "2025-10-31", 18.25, "CAFE", true)},
             Json::array());

  auto run = [&](const std::string& month) {
    // The binary is found through DKT_BIN_DIR. Each file in the month's raw folder is passed as
    // its own --input-file pair.
    std::vector<std::string> argv = {std::string(DKT_BIN_DIR) + "/dkt-process_month"};
    for (const auto& e : fs::directory_iterator(data / "raw" / month)) {
      argv.push_back("--input-file");
      argv.push_back(e.path().string());
    }
    // DKT_DATA_DIR points the program at the seeded temp folder. A nonzero status prints the
    // program's stderr.
    test::ProgramRun r = test::run_program(argv, {{"DKT_DATA_DIR", data.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The final character, expected to be a trailing newline, is dropped, so rfind finds the
    // newline before the last line. With only one line, rfind gives npos, and npos + 1 wraps to 0,
    // so the whole string is parsed.
    std::string out = r.out.substr(0, r.out.size() - 1);
    // The last line is parsed as JSON, and only its touched_months is returned.
    return Json::parse(out.substr(out.rfind('\n') + 1))["touched_months"];
  };
  auto stored = [&](const std::string& month) {
    return load_json(data / "processed" / (month + ".json"));
  };
  struct Row {
    std::string vendor;
    double amount;
    bool deleted;
    // The defaulted comparison lets whole row lists be compared in one assertion, with vendor,
    // amount and deleted flag in stored order.
    bool operator==(const Row&) const = default;
  };
  auto rows = [&](const std::string& month) {
    std::vector<Row> out;
    const Json doc = stored(month);
    for (const auto& t : doc["transactions"])
      out.push_back({t["vendor_raw"], t["amount"], t["deleted"]});
    return out;
  };

  EXPECT_EQ(run("2025-10"), Json({"2025-10"}));
  // The first run counts all three rows, the pending CAFE included: 10 + 40 + 18.25 = 68.25.
  EXPECT_EQ(stored("2025-10")["summary"]["expense_total"], 68.25);

  // The next sync: the charge posts in November, the gas station's is removed.
  plaid_file("2025-11", "2025-11-03T080000", Json::array(),
             {ptx("c1", "2025-11-02", 21.25, "CAFE")});
  test::write_file(data / "raw" / "2025-11" / "plaid_item1_2025-11-03T080000.removed.json",
                   R"({"item_id": "item1", "removed": [{"transaction_id": "g2"}]})");

  // Processing only November's folder also rewrites October, because the removal and the posted
  // CAFE both set out October rows.
  EXPECT_EQ(run("2025-11"), Json({"2025-10", "2025-11"}));
  EXPECT_EQ(rows("2025-10"),
            (std::vector<Row>{
                {"FRESH GROCER", 10.0, false}, {"GAS", 40.0, true}, {"CAFE", 18.25, true}}));
  EXPECT_EQ(rows("2025-11"), (std::vector<Row>{{"CAFE", 21.25, false}}));
  const Json october = stored("2025-10")["summary"];
  EXPECT_EQ(october["expense_total"], 10.0);
  EXPECT_EQ(october["transaction_count"], 1);
  EXPECT_EQ(stored("2025-11")["summary"]["expense_total"], 21.25);
  const Json bundle = load_json(data / "dashboard_data.json");
  ASSERT_EQ(bundle["months"].size(), 2u);
  // The dashboard bundle must hold each stored month exactly, in month order.
  EXPECT_EQ(bundle["months"][0], stored("2025-10"));
  EXPECT_EQ(bundle["months"][1], stored("2025-11"));

  // The same raw files again, the newer folder and then the older one: nothing changes.
  auto folder = [&data] {
    std::map<std::string, std::string> files;
    // The snapshot maps each regular file's path under the data folder to its full text. Any
    // rewrite, new file or removed file becomes visible.
    for (const auto& e : fs::recursive_directory_iterator(data))
      if (e.is_regular_file())
        files[fs::relative(e.path(), data).string()] = test::read_file(e.path());
    return files;
  };
  const auto before = folder();
  auto changed = [&] {
    std::vector<std::string> names;
    const auto now = folder();
    for (const auto& [name, text] : now)
      if (!before.contains(name) || before.at(name) != text) names.push_back(name);
    return names;
  };
  // Re-running a folder already processed reports only its own month and leaves every file
  // byte-for-byte the same, whether the newer or the older folder goes first.
  EXPECT_EQ(run("2025-11"), Json({"2025-11"}));
  EXPECT_EQ(changed(), std::vector<std::string>{});
  EXPECT_EQ(run("2025-10"), Json({"2025-10"}));
  EXPECT_EQ(changed(), std::vector<std::string>{});
  EXPECT_EQ(folder().size(), before.size());
}

}  // namespace
}  // namespace dkt
