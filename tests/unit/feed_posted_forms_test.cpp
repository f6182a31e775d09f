// A pending bank-feed charge the user edited, posted under a new id: the posted form keeps the
// user's edits whatever month either lies in and however the raw files are processed again.
// Through the real dkt-process_month and dkt-edits.
#include <gtest/gtest.h>

#include <set>

#include "processing/storage/json_files.hpp"
#include "support/feed_rows.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

using test::ptx;
using test::sftx;

class PostedForms : public ::testing::Test {
 protected:
  void SetUp() override { test::seed_data_folder(data); }

  // A posted Plaid transaction that names its pending form.
  static Json posted(const std::string& id, const std::string& date, double amount,
                     const std::string& name, const std::string& pending_id) {
    Json t = ptx(id, date, amount, name);
    t["pending_transaction_id"] = pending_id;
    return t;
  }
  void plaid(const std::string& folder, const std::string& stamp, Json added) {
    const Json doc = {{"item_id", "item1"},
                      {"institution_name", "First Bank"},
                      {"accounts", {{{"account_id", "acc"}, {"name", "Card"}, {"mask", "0042"}}}},
                      {"added", std::move(added)},
                      {"modified", Json::array()}};
    test::write_file(data / "raw" / folder / ("plaid_item1_" + stamp + ".json"), doc.dump(2));
  }
  void removal(const std::string& folder, const std::string& stamp,
               const std::vector<std::string>& ids) {
    Json removed = Json::array();
    for (const auto& id : ids) removed.push_back({{"transaction_id", id}});
    test::write_file(data / "raw" / folder / ("plaid_item1_" + stamp + ".removed.json"),
                     Json{{"item_id", "item1"}, {"removed", std::move(removed)}}.dump());
  }
  // One card's fetch that asked for [from, to).
  void simplefin(const std::string& folder, const std::string& stamp, Json txs,
                 const std::string& from, const std::string& to) {
    const Json doc = {{"errors", Json::array()},
                      {"accounts",
                       {{{"id", "card-1"},
                         {"name", "Visa"},
                         {"org", {{"name", "Bank"}}},
                         {"transactions", std::move(txs)}}}},
                      {"fetch_window", test::fetch_window(from, to)}};
    test::write_file(data / "raw" / folder / ("simplefin_simplefin_Bank_" + stamp + ".json"),
                     doc.dump(2));
  }

  // Every raw file of these folders in one run.
  void run(const std::set<std::string>& folders) {
    std::vector<std::string> argv = {test::bin("dkt-process_month")};
    for (const auto& folder : folders) {
      if (!fs::exists(data / "raw" / folder)) continue;
      for (const auto& e : fs::directory_iterator(data / "raw" / folder)) {
        argv.push_back("--input-file");
        argv.push_back(e.path().string());
      }
    }
    const test::ProgramRun r = test::run_program(argv, env());
    const Json result = Json::parse(test::last_line(r.out));
    ASSERT_EQ(result["ok"], true) << r.out << r.err;
    ASSERT_EQ(result["skipped_files"], Json::array()) << r.out;
  }
  void edit(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test::bin("dkt-edits")};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProgramRun r = test::run_program(argv, env());
    ASSERT_EQ(Json::parse(test::last_line(r.out))["ok"], true) << r.out << r.err;
  }
  // The live row of `month` with this vendor and amount.
  std::string id_of(const std::string& month, const std::string& vendor, double amount) {
    const Json doc = load_json(data / "processed" / (month + ".json"));
    for (const auto& t : doc["transactions"])
      if (t["vendor_raw"] == vendor && t["amount"] == amount && t["deleted"] == false)
        return t["id"];
    ADD_FAILURE() << vendor << " " << amount << " not live in " << month;
    return "";
  }
  void recat(const std::string& month, const std::string& vendor, double amount) {
    edit({"recat", "--month", month, "--tx-id", id_of(month, vendor, amount), "--category",
          "Groceries", "--subcategory", "Supermarket"});
  }
  void remove(const std::string& month, const std::string& vendor, double amount) {
    edit({"delete", "--month", month, "--tx-id", id_of(month, vendor, amount)});
  }

  // Each month's rows as "<date> <vendor> <amount> <category> / <subcategory>", deleted ones
  // marked, with the month's expenses.
  std::map<std::string, std::multiset<std::string>> months() const {
    std::map<std::string, std::multiset<std::string>> found;
    for (const auto& e : fs::directory_iterator(data / "processed")) {
      const Json doc = load_json(e.path());
      auto& rows = found[e.path().stem().string()];
      rows.insert("expenses " + doc["summary"]["expense_total"].dump());
      for (const auto& t : doc["transactions"])
        rows.insert(t["date"].get<std::string>() + " " + t["vendor_raw"].get<std::string>() + " " +
                    t["amount"].dump() + " " + t["category"].get<std::string>() + " / " +
                    t["subcategory"].get<std::string>() + (t["deleted"] == true ? " deleted" : ""));
    }
    return found;
  }
  // Every raw folder processed again over the stored months, each way a user may come to.
  void expect_every_way_keeps(const std::set<std::string>& folders) {
    const auto expected = months();
    run(folders);
    EXPECT_EQ(months(), expected) << "all folders in one run";
    for (auto f = folders.begin(); f != folders.end(); ++f) run({*f});
    EXPECT_EQ(months(), expected) << "folders oldest first";
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) run({*f});
    EXPECT_EQ(months(), expected) << "folders newest first";
  }
  // The raw folders into emptied months, each way: the live rows of every month.
  void expect_fresh_ways_give(const std::set<std::string>& folders,
                              const std::multiset<std::string>& live) {
    const std::vector<std::string> ascending(folders.begin(), folders.end());
    for (const auto& [what, order] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"all in one run", {}},
             {"folders oldest first", ascending},
             {"folders newest first", {ascending.rbegin(), ascending.rend()}}}) {
      fs::remove_all(data / "processed");
      if (order.empty()) run(folders);
      for (const auto& f : order) run({f});
      std::multiset<std::string> got;
      for (const auto& e : fs::directory_iterator(data / "processed")) {
        const Json doc = load_json(e.path());
        for (const auto& t : doc["transactions"])
          if (t["deleted"] == false)
            got.insert(t["date"].get<std::string>() + " " + t["vendor_raw"].get<std::string>() +
                       " " + t["amount"].dump());
      }
      EXPECT_EQ(got, live) << what;
    }
  }
  std::map<std::string, std::string> env() const { return {{"DKT_DATA_DIR", data.string()}}; }

  test::TempDir dir;
  fs::path data = dir.path();
};

TEST_F(PostedForms, APlaidChargeTakesOverTheEditsOfThePendingFormItNames) {
  struct Case {
    std::string what;
    std::string posted_in;  // the month of the posted form
    bool deleted;           // else recategorised
    bool removed_later;     // Plaid removes the pending id a sync after the posted form came
  };
  for (const Case& c : std::vector<Case>{
           {"recategorised, posted in the same month", "2025-09", false, false},
           {"recategorised, posted in the next month", "2025-10", false, false},
           {"deleted, posted in the next month", "2025-10", true, false},
           {"deleted, its pending id removed a sync later", "2025-10", true, true},
           {"recategorised, its pending id removed a sync later", "2025-09", false, true},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data / "raw");
    fs::remove_all(data / "processed");
    plaid("2025-09", "2025-09-29T080000", {ptx("pend", "2025-09-28", 18.25, "STARBUCKS", true)});
    run({"2025-09"});
    if (c.deleted) {
      remove("2025-09", "STARBUCKS", 18.25);
    } else {
      recat("2025-09", "STARBUCKS", 18.25);
    }
    // The charge posts with a tip under a new id, beside another charge of the month.
    plaid(c.posted_in, "2025-10-02T080000",
          {posted("post", c.posted_in + (c.posted_in == "2025-09" ? "-29" : "-01"), 21.25,
                  "STARBUCKS", "pend"),
           ptx("other", c.posted_in + "-20", 5.0, "METRO")});
    if (!c.removed_later) removal("2025-10", "2025-10-02T080000", {"pend"});
    // The sync's run reads the folders it wrote into.
    run(c.removed_later ? std::set<std::string>{c.posted_in}
                        : std::set<std::string>{c.posted_in, "2025-10"});
    if (c.removed_later) {
      removal("2025-10", "2025-10-05T080000", {"pend"});
      run({"2025-10"});
    }

    const std::string day = c.posted_in == "2025-09" ? "-29" : "-01";
    const std::string posted_row =
        c.posted_in + day + " STARBUCKS 21.25 " +
        (c.deleted ? "Uncategorized / Needs Review deleted" : "Groceries / Supermarket");
    const auto stored = months();
    EXPECT_TRUE(stored.at(c.posted_in).contains(posted_row)) << ::testing::PrintToString(stored);
    EXPECT_TRUE(stored.at(c.posted_in).contains(c.deleted ? "expenses 5.0" : "expenses 26.25"))
        << ::testing::PrintToString(stored);
    if (c.posted_in != "2025-09") EXPECT_TRUE(stored.at("2025-09").contains("expenses 0.0"));
    expect_every_way_keeps({"2025-09", "2025-10"});

    // The month of the posted form deleted and its folder read again: the pending form still
    // holds what the user set.
    if (c.posted_in != "2025-09") {
      fs::remove(data / "processed" / (c.posted_in + ".json"));
      run({c.posted_in});
      EXPECT_EQ(months(), stored) << "after deleting " << c.posted_in;
    }
    expect_fresh_ways_give({"2025-09", "2025-10"},
                           {c.posted_in + day + " STARBUCKS 21.25", c.posted_in + "-20 METRO 5.0"});
  }
}

// The posted form comes and is removed in one sync, together with the pending form it names,
// and the bank adds it again a sync later: it comes back with what the user set on the
// pending form.
TEST_F(PostedForms, APostedFormRemovedInItsFirstSyncTakesTheEditsOverWhenItComesBack) {
  struct Case {
    std::string what;
    std::string posted_in;  // the month of the posted form and of the later syncs
    bool deleted;           // else recategorised
  };
  for (const Case& c : std::vector<Case>{
           {"deleted, posted in the same month", "2025-09", true},
           {"deleted, posted in the next month", "2025-10", true},
           {"recategorised, posted in the next month", "2025-10", false},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data / "raw");
    fs::remove_all(data / "processed");
    plaid("2025-09", "2025-09-02T080000", {ptx("pend", "2025-09-01", 34.75, "STARBUCKS", true)});
    plaid("2025-09", "2025-09-03T080000", {ptx("keep", "2025-09-01", 5.0, "METRO")});
    run({"2025-09"});
    if (c.deleted) {
      remove("2025-09", "STARBUCKS", 34.75);
    } else {
      recat("2025-09", "STARBUCKS", 34.75);
    }
    const std::string day = c.posted_in + (c.posted_in == "2025-09" ? "-03" : "-01");
    const std::string sync = c.posted_in == "2025-09" ? "2025-09-05" : "2025-10-05";
    const std::string again = c.posted_in == "2025-09" ? "2025-09-21" : "2025-10-21";
    plaid(c.posted_in, sync + "T080000", {posted("post", day, 34.75, "STARBUCKS", "pend")});
    removal(c.posted_in, sync + "T080000", {"pend", "post"});
    run({c.posted_in});
    plaid(c.posted_in, again + "T080000", {posted("post", day, 34.75, "STARBUCKS", "pend")});
    run({c.posted_in});

    const auto stored = months();
    EXPECT_TRUE(stored.at(c.posted_in)
                    .contains(day + " STARBUCKS 34.75 " +
                              (c.deleted ? "Uncategorized / Needs Review deleted"
                                         : "Groceries / Supermarket")))
        << ::testing::PrintToString(stored);
    EXPECT_TRUE(stored.at("2025-09").contains("expenses 5.0")) << ::testing::PrintToString(stored);
    if (!c.deleted)
      EXPECT_TRUE(stored.at(c.posted_in).contains("expenses 34.75"))
          << ::testing::PrintToString(stored);
    expect_every_way_keeps({"2025-09", "2025-10"});
    if (c.posted_in != "2025-09") {
      fs::remove(data / "processed" / (c.posted_in + ".json"));
      run({c.posted_in});
      EXPECT_EQ(months(), stored) << "after deleting " << c.posted_in;
    }
  }
}

// Plaid lists the posted form before the pending form it names, and no removal of that.
TEST_F(PostedForms, APendingFormListedAfterThePostedFormThatNamesItIsSetOut) {
  plaid("2025-09", "2025-09-29T080000",
        {posted("post", "2025-09-28", 21.25, "STARBUCKS", "pend"),
         ptx("pend", "2025-09-27", 18.25, "STARBUCKS", true)});
  run({"2025-09"});
  EXPECT_TRUE(months().at("2025-09").contains("expenses 21.25"))
      << ::testing::PrintToString(months());

  // The posted form's folder read before the pending form's: the stored posted row names it.
  fs::remove_all(data / "raw");
  fs::remove_all(data / "processed");
  plaid("2025-09", "2025-09-29T080000", {ptx("pend", "2025-09-27", 18.25, "STARBUCKS", true)});
  plaid("2025-10", "2025-10-02T080000", {posted("post", "2025-10-01", 21.25, "STARBUCKS", "pend")});
  run({"2025-10"});
  run({"2025-09"});
  EXPECT_TRUE(months().at("2025-09").contains("expenses 0.0"))
      << ::testing::PrintToString(months());
}

// A pending card charge of 18.25 at a cafe on September 20, recategorised by the user; the
// next fetch no longer lists it and lists these rows instead.
TEST_F(PostedForms, ASimplefinChargeTakesOverTheEditsOfThePendingRowItCanOnlyBe) {
  struct Case {
    std::string what;
    Json listed;                         // by the fetch that no longer lists the pending row
    Json listed_before = Json::array();  // by the fetch that listed it
    bool handed_on;
  };
  const auto cafe = [](const std::string& id, const std::string& date, const std::string& amount) {
    return sftx(id, date, amount, "CAFE");
  };
  for (const Case& c : std::vector<Case>{
           {"the same amount and day", {cafe("q", "2025-09-20", "-18.25")}, {}, true},
           {"a tip of 30 %", {cafe("q", "2025-09-21", "-23.72")}, {}, true},
           {"more than a tip", {cafe("q", "2025-09-21", "-23.73")}, {}, false},
           {"less than it was", {cafe("q", "2025-09-21", "-18.24")}, {}, false},
           {"a week later", {cafe("q", "2025-09-27", "-18.25")}, {}, true},
           {"eight days later", {cafe("q", "2025-09-28", "-18.25")}, {}, false},
           {"a week before", {cafe("q", "2025-09-13", "-18.25")}, {}, true},
           {"another vendor", {sftx("q", "2025-09-20", "-18.25", "BAKERY")}, {}, false},
           {"two that could be it",
            {cafe("q", "2025-09-20", "-18.25"), cafe("r", "2025-09-21", "-18.25")},
            {},
            false},
           {"one listed before beside a new one",
            {cafe("q", "2025-09-20", "-18.25"), cafe("r", "2025-09-19", "-18.25")},
            {cafe("r", "2025-09-19", "-18.25")},
            true},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data / "raw");
    fs::remove_all(data / "processed");
    Json first = c.listed_before;
    first.push_back(sftx("p", "2025-09-20", "-18.25", "CAFE", true));
    simplefin("2025-09", "2025-09-21T080000", first, "2025-08-21", "2025-09-22");
    run({"2025-09"});
    recat("2025-09", "CAFE", 18.25);
    simplefin("2025-09", "2025-09-29T080000", c.listed, "2025-09-13", "2025-09-30");
    run({"2025-09"});

    int handed = 0, live = 0;
    const Json doc = load_json(data / "processed" / "2025-09.json");
    for (const auto& t : doc["transactions"]) {
      if (t["deleted"] == true) continue;
      ++live;
      if (t["category"] == "Groceries") ++handed;
    }
    EXPECT_EQ(live, static_cast<int>(c.listed.size()));
    EXPECT_EQ(handed, c.handed_on ? 1 : 0);
    expect_every_way_keeps({"2025-09"});
  }
}

TEST_F(PostedForms, ASimplefinChargePostedInTheNextMonthKeepsTheEditWhenThatMonthIsReadAgain) {
  simplefin("2025-09", "2025-09-29T080000", {sftx("p", "2025-09-28", "-18.25", "CAFE", true)},
            "2025-08-29", "2025-09-30");
  run({"2025-09"});
  remove("2025-09", "CAFE", 18.25);
  simplefin("2025-10", "2025-10-03T080000", {sftx("q", "2025-10-01", "-21.25", "CAFE")},
            "2025-09-21", "2025-10-04");
  simplefin("2025-09", "2025-10-03T080000", Json::array(), "2025-09-21", "2025-10-04");
  run({"2025-09", "2025-10"});
  const auto stored = months();
  EXPECT_TRUE(stored.at("2025-10").contains("expenses 0.0")) << ::testing::PrintToString(stored);
  expect_every_way_keeps({"2025-09", "2025-10"});
  fs::remove(data / "processed" / "2025-10.json");
  run({"2025-10"});
  EXPECT_EQ(months(), stored) << "after deleting 2025-10";
}

// Two like pending charges gone at one fetch that lists one posted row: either could be meant.
TEST_F(PostedForms, APostedRowTwoPendingRowsCouldBeTakenForTakesNeithersEdits) {
  simplefin("2025-09", "2025-09-21T080000",
            {sftx("p1", "2025-09-20", "-18.25", "CAFE", true),
             sftx("p2", "2025-09-20", "-18.25", "CAFE", true)},
            "2025-08-21", "2025-09-22");
  run({"2025-09"});
  // One recategorised, the other deleted: the posted row takes after neither.
  std::map<std::string, std::string> ids;
  const Json doc = load_json(data / "processed" / "2025-09.json");
  for (const auto& t : doc["transactions"]) ids[t["raw"]["simplefin_transaction_id"]] = t["id"];
  edit({"recat", "--month", "2025-09", "--tx-id", ids["p1"], "--category", "Groceries",
        "--subcategory", "Supermarket"});
  edit({"delete", "--month", "2025-09", "--tx-id", ids["p2"]});
  simplefin("2025-09", "2025-09-29T080000", {sftx("q", "2025-09-21", "-18.25", "CAFE")},
            "2025-09-13", "2025-09-30");
  run({"2025-09"});
  const auto stored = months();
  EXPECT_TRUE(stored.at("2025-09").contains("expenses 18.25")) << ::testing::PrintToString(stored);
  for (const auto& row : stored.at("2025-09"))
    EXPECT_FALSE(row.starts_with("2025-09-21") && row.find("Groceries") != std::string::npos)
        << row;
}

// A hold pending from September 20: a later fetch that no longer lists it sets it out only
// when it asked for the week before that day too, where its posted form may be dated.
TEST_F(PostedForms, APendingRowIsSetOutOnlyByAFetchThatAskedForTheWeekBeforeIt) {
  struct Case {
    int64_t start;  // of the fetch that no longer lists it
    double expenses;
  };
  const int64_t week_before = test::unix_day("2025-09-13");
  for (const Case& c : std::vector<Case>{{week_before, 0.0}, {week_before + 1, 18.25}}) {
    SCOPED_TRACE(c.start);
    fs::remove_all(data / "raw");
    fs::remove_all(data / "processed");
    simplefin("2025-09", "2025-09-21T080000", {sftx("h", "2025-09-20", "-18.25", "HOTEL", true)},
              "2025-08-21", "2025-09-22");
    simplefin("2025-10", "2025-10-25T080000", Json::array(), "2025-09-13", "2025-10-26");
    Json doc =
        load_json(data / "raw" / "2025-10" / "simplefin_simplefin_Bank_2025-10-25T080000.json");
    doc["fetch_window"]["start"] = c.start;
    test::write_file(data / "raw" / "2025-10" / "simplefin_simplefin_Bank_2025-10-25T080000.json",
                     doc.dump(2));
    run({"2025-09", "2025-10"});
    EXPECT_EQ(load_json(data / "processed" / "2025-09.json")["summary"]["expense_total"],
              c.expenses);
  }
}

}  // namespace
}  // namespace dkt
