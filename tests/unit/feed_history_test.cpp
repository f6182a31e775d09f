// One history of raw bank-feed files, processed by the real dkt-process_month the way a user
// may come to process it: sync by sync, all at once, folder by folder in either order, and
// again after the processed months were emptied or one of them deleted. Every way ends with
// the same transactions, ids, totals and bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <tuple>

#include "processing/storage/json_files.hpp"
#include "support/feed_rows.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

using test::ptx;
using test::sftx;

struct RawFile {
  std::string folder;
  std::string name;
  Json doc;
};
using Sync = std::vector<RawFile>;

RawFile plaid(const std::string& folder, const std::string& stamp, Json added,
              Json modified = Json::array(), const std::string& name = "") {
  Json doc = {{"item_id", "item1"},
              {"institution_name", "First Bank"},
              {"accounts", {{{"account_id", "acc"}, {"name", "Card"}, {"mask", "0042"}}}},
              {"added", std::move(added)},
              {"modified", std::move(modified)}};
  return {folder, name.empty() ? "plaid_item1_" + stamp + ".json" : name, std::move(doc)};
}

RawFile removal(const std::string& folder, const std::string& stamp,
                const std::vector<std::string>& ids) {
  Json removed = Json::array();
  for (const auto& id : ids) removed.push_back({{"transaction_id", id}});
  return {folder,
          "plaid_item1_" + stamp + ".removed.json",
          {{"item_id", "item1"}, {"removed", removed}}};
}

Json sf_account(const std::string& id, const std::string& name, const std::string& org, Json txs) {
  return Json{{"id", id}, {"name", name}, {"org", {{"name", org}}}, {"transactions", txs}};
}

// Two accounts of one bank that number their transactions alike; the bank and its chequing
// account may be renamed.
RawFile simplefin(const std::string& folder, const std::string& stamp, Json chequing, Json savings,
                  const std::string& org = "Bank", const std::string& chequing_name = "Chequing") {
  Json doc = {{"errors", Json::array()},
              {"accounts",
               {sf_account("acc-chq-1111", chequing_name, org, std::move(chequing)),
                sf_account("acc-sav-2222", "Savings", org, std::move(savings))}}};
  std::string item = org;
  std::replace(item.begin(), item.end(), ' ', '_');
  return {folder, "simplefin_simplefin_" + item + "_" + stamp + ".json", std::move(doc)};
}

// Two cards of another bank, both named "Visa", whose ids give no last four digits, from a
// fetch that asked for the days [from, to).
RawFile cards(const std::string& folder, const std::string& stamp, Json a, Json b,
              const std::string& from, const std::string& to) {
  Json doc = {{"errors", Json::array()},
              {"accounts",
               {sf_account("card-a", "Visa", "Card Co", std::move(a)),
                sf_account("card-b", "Visa", "Card Co", std::move(b))}},
              {"fetch_window", test::fetch_window(from, to)}};
  return {folder, "simplefin_simplefin_Card_Co_" + stamp + ".json", std::move(doc)};
}

// A few weeks of two feeds, in the order the syncs wrote them.
std::vector<Sync> history() {
  const Json none = Json::array();
  return {
      {simplefin("2025-10", "2025-10-20T080000",
                 {sftx("1", "2025-10-05", "-30.00", "GROCER"),
                  sftx("2", "2025-10-06", "-22.00", "PHARMACY")},
                 {sftx("1", "2025-10-07", "-15.00", "BANK FEE"),
                  sftx("2", "2025-10-08", "-10.00", "GYM")})},
      {plaid("2025-10", "2025-10-31T080000",
             {ptx("c1", "2025-10-31", 18.25, "CAFE", true),
              ptx("g1", "2025-10-12", 10.0, "FRESH GROCER")})},
      // The kiosk charge comes pending and, in the same sync, posted a day later: its
      // changed form lands in the next month's folder.
      {plaid("2025-10", "2025-11-05T080000", {ptx("k1", "2025-10-31", 6.0, "KIOSK", true)}),
       plaid("2025-11", "2025-11-05T080000",
             {ptx("bp", "2025-11-03", 42.10, "BOOKSTORE", true),
              ptx("m1", "2025-11-04", 2.75, "METRO"), ptx("m2", "2025-11-04", 2.75, "METRO"),
              ptx("x1", "2025-11-04", 4.50, "COFFEE BAR"),
              ptx("x2", "2025-11-04", 4.75, "COFFEE BAR")},
             {ptx("c1", "2025-11-02", 21.25, "CAFE"), ptx("k1", "2025-11-01", 6.5, "KIOSK")})},
      // The bookstore charge posts unchanged under a new id; the second coffee is corrected
      // to look like the first. Two exports a user handed in without a stamp.
      {plaid("2025-11", "2025-11-09T080000", {ptx("bq", "2025-11-03", 42.10, "BOOKSTORE")},
             {ptx("x2", "2025-11-04", 4.50, "COFFEE BAR")}),
       removal("2025-11", "2025-11-09T080000", {"bp"}),
       plaid("2025-11", "", {ptx("u1", "2025-11-07", 25.0, "HARDWARE")}, none,
             "plaid_export_a.json"),
       plaid("2025-11", "", {ptx("u1", "2025-11-07", 30.0, "HARDWARE")}, none,
             "plaid_export_b.json")},
      {simplefin("2025-10", "2025-11-10T080000", none, {sftx("2", "2025-10-08", "-12.00", "GYM")}),
       simplefin("2025-11", "2025-11-10T080000", {sftx("3", "2025-11-06", "-9.00", "LUNCH")},
                 none)},
      {removal("2025-12", "2025-12-02T080000", {"g1", "m2"})},
      // The chequing account renamed at the bank, then the bank itself; each sync fetches the
      // last weeks again.
      {simplefin("2025-11", "2025-11-12T080000", {sftx("3", "2025-11-06", "-9.00", "LUNCH")}, none,
                 "Bank", "Everyday Chequing")},
      {simplefin("2025-10", "2025-11-13T080000", {sftx("1", "2025-10-05", "-30.00", "GROCER")},
                 none, "Bank Co", "Everyday Chequing"),
       simplefin("2025-11", "2025-11-13T080000", {sftx("3", "2025-11-06", "-9.00", "LUNCH")}, none,
                 "Bank Co", "Everyday Chequing")},
      // Each card's transaction "1"; a parking charge comes pending and posts under a new id.
      {cards("2025-11", "2025-11-14T080000", {sftx("1", "2025-11-08", "-12.00", "BAR")},
             {sftx("1", "2025-11-09", "-30.00", "GROCER")}, "2025-10-15", "2025-11-15")},
      {cards("2025-11", "2025-11-15T080000",
             {sftx("1", "2025-11-08", "-12.00", "BAR"),
              sftx("p", "2025-11-10", "-5.00", "PARKING", true)},
             none, "2025-10-16", "2025-11-16")},
      {cards("2025-11", "2025-11-17T080000", {sftx("q", "2025-11-11", "-5.50", "PARKING")}, none,
             "2025-10-18", "2025-11-18")},
      // A Plaid id removed and added again.
      {plaid("2025-11", "2025-11-18T080000", {ptx("r1", "2025-11-15", 8.0, "PHARMACY")})},
      {removal("2025-11", "2025-11-20T080000", {"r1"})},
      {plaid("2025-11", "2025-11-22T080000", {ptx("r1", "2025-11-15", 8.0, "PHARMACY")})},
  };
}

class FeedHistory : public ::testing::Test {
 protected:
  void SetUp() override { test::seed_data_folder(data); }

  void write(const Sync& sync) {
    for (const auto& f : sync) test::write_file(data / "raw" / f.folder / f.name, f.doc.dump(2));
  }
  void write_all() {
    for (const auto& s : history()) write(s);
  }
  // Every file of these raw folders in one run of the month processor.
  void run(const std::set<std::string>& folders) {
    std::vector<std::string> argv = {std::string(DKT_BIN_DIR) + "/dkt-process_month"};
    for (const auto& folder : folders) {
      if (!fs::exists(data / "raw" / folder)) continue;
      for (const auto& e : fs::directory_iterator(data / "raw" / folder)) {
        argv.push_back("--input-file");
        argv.push_back(e.path().string());
      }
    }
    test::ProgramRun r = test::run_program(argv, {{"DKT_DATA_DIR", data.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = r.out.substr(0, r.out.size() - 1);
    const Json result = Json::parse(out.substr(out.rfind('\n') + 1));
    ASSERT_EQ(result["ok"], true) << r.out;
    ASSERT_EQ(result["skipped_files"], Json::array()) << r.out;
    for (const auto& m : result["touched_months"]) touched.insert(m.get<std::string>());
    remember_ids();
  }
  void run_folders(const std::vector<std::string>& folders) {
    for (const auto& f : folders) run({f});
  }
  void sync_by_sync() {
    for (const auto& s : history()) {
      write(s);
      std::set<std::string> folders;
      for (const auto& f : s) folders.insert(f.folder);
      run(folders);
    }
  }

  // A stored row keeps its id from run to run.
  void remember_ids() {
    for (const auto& [month, doc] : months()) {
      for (const auto& t : doc["transactions"]) {
        const std::string row = month + " " + t["date"].get<std::string>() + " " +
                                t["account"].get<std::string>() + " " +
                                t["vendor_raw"].get<std::string>() + " " + t["amount"].dump() +
                                " " + t["raw"].dump();
        auto [at, added] = ids.emplace(row, t["id"].get<std::string>());
        EXPECT_EQ(at->second, t["id"]) << "the id of " << row << " changed";
      }
    }
  }

  std::map<std::string, Json> months() const {
    std::map<std::string, Json> found;
    if (!fs::exists(data / "processed")) return found;
    for (const auto& e : fs::directory_iterator(data / "processed"))
      found[e.path().stem().string()] = load_json(e.path());
    return found;
  }

  // What a user sees of the data folder once the history is in.
  struct Outcome {
    std::map<std::string, std::multiset<std::string>> rows;  // of each month, live and not
    std::map<std::string, nlohmann::json> summaries;  // whatever order the categories came in
    std::map<std::string, std::multiset<std::string>> reconciliation;
    std::set<std::string> touched;
    bool operator==(const Outcome&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
      for (const auto& [month, rows] : o.rows) {
        out << "\n" << month << " " << o.summaries.at(month).dump();
        for (const auto& r : rows) out << "\n  " << r;
        if (o.reconciliation.contains(month))
          for (const auto& r : o.reconciliation.at(month)) out << "\n  issue " << r;
      }
      out << "\ntouched:";
      for (const auto& m : o.touched) out << " " << m;
      return out;
    }
  };
  Outcome outcome() {
    Outcome o;
    o.touched = touched;
    const Json bundle = load_json(data / "dashboard_data.json");
    std::vector<Json> in_bundle;
    for (const auto& [month, doc] : months()) {
      in_bundle.push_back(doc);
      o.summaries[month] = nlohmann::json::parse(doc["summary"].dump());
      for (const auto& t : doc["transactions"])
        o.rows[month].insert(t["id"].get<std::string>() + " " + t["date"].get<std::string>() + " " +
                             t["account"].get<std::string>() + " " +
                             t["vendor_raw"].get<std::string>() + " " + t["amount"].dump() +
                             (t["deleted"].get<bool>() ? " deleted" : ""));
      for (const auto& issue : doc["reconciliation"]) o.reconciliation[month].insert(issue.dump());
    }
    EXPECT_EQ(bundle["months"], Json(in_bundle)) << "the bundle shows other months";
    return o;
  }
  static std::vector<std::string> live(const Outcome& o, const std::string& month) {
    std::vector<std::string> rows;
    for (const auto& r : o.rows.at(month))
      if (!r.ends_with(" deleted")) rows.push_back(r.substr(r.find(' ') + 1));
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  test::TempDir dir;
  fs::path data = dir.path();
  std::set<std::string> touched;  // over the whole history
  std::map<std::string, std::string> ids;
};

TEST_F(FeedHistory, EveryWayOfProcessingGivesTheSameMonths) {
  sync_by_sync();
  const Outcome expected = outcome();
  // The real money of the history, each transaction once.
  EXPECT_EQ(live(expected, "2025-10"),
            (std::vector<std::string>{
                "2025-10-05 Everyday Chequing GROCER 30.0", "2025-10-06 Chequing PHARMACY 22.0",
                "2025-10-07 Savings BANK FEE 15.0", "2025-10-08 Savings GYM 12.0"}));
  EXPECT_EQ(
      live(expected, "2025-11"),
      (std::vector<std::string>{
          "2025-11-01 Card ****0042 KIOSK 6.5", "2025-11-02 Card ****0042 CAFE 21.25",
          "2025-11-03 Card ****0042 BOOKSTORE 42.1", "2025-11-04 Card ****0042 COFFEE BAR 4.5",
          "2025-11-04 Card ****0042 COFFEE BAR 4.5", "2025-11-04 Card ****0042 METRO 2.75",
          "2025-11-06 Everyday Chequing LUNCH 9.0", "2025-11-07 Card ****0042 HARDWARE 30.0",
          "2025-11-08 Visa BAR 12.0", "2025-11-09 Visa GROCER 30.0", "2025-11-11 Visa PARKING 5.5",
          "2025-11-15 Card ****0042 PHARMACY 8.0"}));
  EXPECT_EQ(expected.summaries.at("2025-10")["expense_total"], 79.0);
  EXPECT_EQ(expected.summaries.at("2025-11")["expense_total"], 176.1);
  EXPECT_EQ(expected.touched, (std::set<std::string>{"2025-10", "2025-11"}));
  EXPECT_FALSE(fs::exists(data / "processed" / "2025-12.json"));

  // The same history after the processed months were emptied, folder by folder, newest first.
  fs::remove_all(data / "processed");
  touched.clear();
  run_folders({"2025-12", "2025-11", "2025-10"});
  EXPECT_EQ(outcome(), expected) << "emptied, then the folders newest first";

  // A month deleted, then the next sync reads its folder again.
  for (const char* month : {"2025-10", "2025-11"}) {
    fs::remove(data / "processed" / (std::string(month) + ".json"));
    run({month});
    EXPECT_EQ(outcome(), expected) << "after deleting " << month;
  }

  struct Shape {
    const char* what;
    std::function<void()> process;
  };
  for (const Shape& shape : std::vector<Shape>{
           {"all in one run",
            [this] {
              run({"2025-10", "2025-11", "2025-12"});
            }},
           {"folders oldest first",
            [this] {
              run_folders({"2025-10", "2025-11", "2025-12"});
            }},
           {"folders newest first",
            [this] {
              run_folders({"2025-12", "2025-11", "2025-10"});
            }},
       }) {
    fs::remove_all(data);
    test::seed_data_folder(data);
    touched.clear();
    write_all();
    shape.process();
    EXPECT_EQ(outcome(), expected) << shape.what;
  }
}

}  // namespace
}  // namespace dkt
