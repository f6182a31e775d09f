/*
 * Checks the month-level computations over LedgerEntry lists: duplicate detection, summaries and
 * the handling of stored records whose amounts were lost. It also checks refresh_dashboard_bundle,
 * which writes dashboard_data.json from categories.json and the processed month files. tx and
 * ledger_of build entries straight from Transactions. BundleTest points the data paths at a temp
 * dir, and the bundle tests compare the written file with pretty_json of a document built in
 * memory.
 */
#include "processing/month/month.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "processing/errors.hpp"
#include "processing/json/parse.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

// Categories default to "Uncategorized" and "Needs Review", the state of an unsorted row.
Transaction tx(std::string id, std::string date, double amount, std::string portal,
               std::string category = "Uncategorized", std::string sub = "Needs Review") {
  Transaction t;
  t.id = std::move(id);
  t.date = std::move(date);
  t.amount = amount;
  t.portal = std::move(portal);
  t.category = std::move(category);
  t.subcategory = std::move(sub);
  return t;
}

std::vector<LedgerEntry> ledger_of(const std::vector<Transaction>& txs) {
  std::vector<LedgerEntry> entries;
  for (const Transaction& t : txs)
    entries.push_back({t.id, t.date, t.amount, t.portal, t.category, t.subcategory, t.deleted});
  return entries;
}

// 25.004 groups with 25.0 and is reported as 25.0. b2 and b3 share a portal and raise nothing, and
// the negative pair b4 and p4 raises nothing either, as the count of two shows. The deleted p2 is
// still listed. Ids keep input order while portals are sorted.
TEST(DetectDuplicates, GroupsByDateAndRoundedAmountAcrossPortals) {
  auto deleted = tx("p2", "2025-04-02", 9.99, "paypal");
  deleted.deleted = true;
  std::vector<Transaction> txs = {
      tx("b1", "2025-04-01", 25.004, "bmo"),   tx("p1", "2025-04-01", 25.0, "paypal"),
      tx("b2", "2025-04-01", 7.0, "bmo"),      tx("b3", "2025-04-01", 7.0, "bmo"),
      tx("b4", "2025-04-03", -25.0, "bmo"),    tx("p4", "2025-04-03", -25.0, "paypal"),
      tx("b5", "2025-04-02", 9.99, "bmo"),     deleted,
      tx("g5", "2025-04-02", 9.99, "generic"),
  };
  Json issues = detect_duplicates(ledger_of(txs));
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].dump(),
            R"({"kind":"possible_duplicate_across_portals","date":"2025-04-01","amount":25.0,)"
            R"("transaction_ids":["b1","p1"],"portals":["bmo","paypal"],"status":"open"})");
  EXPECT_EQ(issues[1]["transaction_ids"].dump(), R"(["b5","p2","g5"])");
  EXPECT_EQ(issues[1]["portals"].dump(), R"(["bmo","generic","paypal"])");
}

// Entries group by the two-decimal text of their amount: amounts too large for whole cents
// group as their texts do, and thousands of groups stay apart.
TEST(DetectDuplicates, GroupsAsTheAmountsTwoDecimalTextsDo) {
  std::vector<Transaction> txs = {
      tx("a1", "2025-04-01", 1e14 + 0.01, "bmo"),  // both 1e14 + 0.015625, "…0.02"
      tx("a2", "2025-04-01", 1e14 + 0.02, "paypal"),
      tx("b1", "2025-04-01", 123456789012345.67, "bmo"),     // ….671875, "….67"
      tx("b2", "2025-04-01", 123456789012345.66, "paypal"),  // ….65625, "….66"
      tx("c1", "2025-04-01", 0.1 + 0.2, "bmo"),
      tx("c2", "2025-04-01", 0.3, "paypal"),
  };
  // Each of these 5000 entries has its own two-decimal amount, so none group with another. The
  // exception is n2 at 1.02 under portal "x", which groups with m1 under paypal.
  for (int i = 0; i < 5000; ++i)
    txs.push_back(tx("n" + std::to_string(i), "2025-04-02", 1 + i / 100.0, i % 2 ? "bmo" : "x"));
  txs.push_back(tx("m1", "2025-04-02", 1.02, "paypal"));
  Json issues = detect_duplicates(ledger_of(txs));
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0]["transaction_ids"].dump(), R"(["a1","a2"])");
  EXPECT_EQ(issues[1]["transaction_ids"].dump(), R"(["c1","c2"])");
  EXPECT_EQ(issues[2]["transaction_ids"].dump(), R"(["n2","m1"])");
}

// The negative amount becomes income_total, and 1000.005 comes out as 1000.0. Expenses add to 0.3,
// not 0.30000000000000004. Income is left out of by_category, a zero amount still appears there,
// and the deleted entry is left out of every figure, including the count of 4.
TEST(Summarize, TotalsSkipDeletedAndRound) {
  auto gone = tx("d", "2025-04-01", 100.0, "bmo", "Groceries", "Supermarket");
  gone.deleted = true;
  std::vector<Transaction> txs = {
      tx("a", "2025-04-01", 0.1, "bmo", "Groceries", "Supermarket"),
      tx("b", "2025-04-01", 0.2, "bmo", "Groceries", "Supermarket"),
      tx("c", "2025-04-01", -1000.005, "bmo", "Income", "Salary"),
      tx("z", "2025-04-01", 0.0, "bmo", "Fees", "Bank"),
      gone,
  };
  EXPECT_EQ(summarize(ledger_of(txs)).dump(),
            R"({"income_total":1000.0,"expense_total":0.3,"by_category":{"Groceries":0.3,)"
            R"("Fees":0.0},"by_subcategory":{"Groceries / Supermarket":0.3,"Fees / Bank":0.0},)"
            R"("transaction_count":4})");
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { init_data_paths(dir.path()); }
  test::TempDir dir;
};

TEST_F(BundleTest, StreamedBundleEqualsTheWholeDocument) {
  test::seed_data_folder(dir.path());
  // The seeded month gets one more transaction and is saved back, so the bundle must carry the
  // change.
  Json m1 = std::move(load_existing_month("2025-03").document);
  m1["transactions"].push_back(tx("a", "2025-03-01", 1.5, "bmo").to_json());
  save_json(dir / "processed/2025-03.json", m1);
  // The cut-short file is skipped with a logged reason rather than failing the refresh. The
  // upper-case .JSON file is not picked up at all.
  test::write_file(dir / "processed/2025-04.json", "{\"month\": ");  // cut short
  test::write_file(dir / "processed/notes.json", "{\"hello\": [1, {\"x\": {}}]}");
  test::write_file(dir / "processed/short.json", "{\"a\":1}");  // a short text, rewritten
  test::write_file(dir / "processed/2025-02.JSON", "{}");       // not listed

  std::ostringstream log;
  refresh_dashboard_bundle(log);
  Json expected = Json::object();
  expected["categories"] = load_json(dir / "categories.json");
  // Months appear in file-name order and hold each file's parsed document.
  expected["months"] = Json::array(
      {m1, load_json(dir / "processed/notes.json"), load_json(dir / "processed/short.json")});
  expected["bundle_skipped_months"] = Json::array();
  expected["bundle_skipped_months"].push_back(
      {{"file", "2025-04.json"}, {"reason", "JSONDecodeError: " + std::string([&] {
                                              try {
                                                load_json(dir / "processed/2025-04.json");
                                              } catch (const std::exception& e) {
                                                return std::string(e.what());
                                              }
                                              return std::string();
                                            }())}});
  EXPECT_EQ(test::read_file(dir / "dashboard_data.json"), pretty_json(expected));
  EXPECT_NE(log.str().find("[warn] bundle refresh: skipping 2025-04.json ("), std::string::npos);
  EXPECT_NE(log.str().find("[ok] refreshed dashboard_data.json (3 months), 1 skipped\n"),
            std::string::npos);
}

// Kilobytes of this process's peak resident memory since `reset`, and now.
long peak_kb(bool reset = false) {
  // Writing "5" to clear_refs resets the kernel's peak resident-set mark, so a later read measures
  // growth from here.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string word;
  // Scans whitespace-separated words for the "VmHWM:" label; the next token is the peak in kB.
  while (status >> word) {
    if (word == "VmHWM:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  // -1 means the status file or its line was not found.
  return -1;
}

// A large month on disk in its saved form joins the bundle a piece at a time, unchanged, and is
// never held in memory whole.
TEST_F(BundleTest, LargeStoredMonthJoinsThePiecesAtATime) {
  test::seed_data_folder(dir.path());
  Json month = std::move(load_existing_month("2025-05").document);
  // 120000 rows with 200-character vendor texts push the file past 40 MiB (41943040 bytes).
  for (int i = 0; i < 120000; ++i) {
    Transaction t = tx("id-" + std::to_string(i), "2025-05-02", i / 100.0, "bmo");
    t.vendor_raw = std::string(200, 'v');
    month["transactions"].push_back(t.to_json());
  }
  const std::string text = pretty_json(month);
  // The document is freed before measuring, so only what the refresh allocates counts.
  month = {};
  ASSERT_GT(text.size(), size_t{40} << 20);
  test::write_file(dir / "processed/2025-05.json", text);
  std::ostringstream log;
  const long before = peak_kb(true);
  refresh_dashboard_bundle(log);
  const long grown = peak_kb() - before;
  // Peak growth must stay under half the file size in kB. For example, a 40 MiB text allows under
  // 20480 kB, far less than a whole-document read would need.
  EXPECT_LT(grown, static_cast<long>(text.size() / 1024 / 2)) << log.str();

  Json expected = Json::object();
  expected["categories"] = load_json(dir / "categories.json");
  expected["months"] = Json::array({parse_json(text)});
  EXPECT_EQ(test::read_file(dir / "dashboard_data.json"), pretty_json(expected));
}

TEST_F(BundleTest, EmptyOrMissingProcessedFolder) {
  test::seed_data_folder(dir.path());
  std::ostringstream log;
  refresh_dashboard_bundle(log);
  Json bundle = load_json(dir / "dashboard_data.json");
  EXPECT_EQ(bundle["months"], Json::array());
  // With nothing skipped the key is left out, and the log line has no skipped count.
  EXPECT_FALSE(bundle.contains("bundle_skipped_months"));
  EXPECT_EQ(log.str(), "[ok] refreshed dashboard_data.json (0 months)\n");
}

TEST_F(BundleTest, MissingTaxonomyKeepsThePreviousBundle) {
  test::write_file(dir / "dashboard_data.json", "previous");
  std::ostringstream log;
  // Without categories.json the refresh throws before writing, so the earlier bundle survives.
  EXPECT_THROW(refresh_dashboard_bundle(log), FileNotFoundError);
  EXPECT_EQ(test::read_file(dir / "dashboard_data.json"), "previous");
}

TEST_F(BundleTest, SkeletonForANewMonth) {
  EXPECT_EQ(load_existing_month("2025-07").document.dump(),
            R"({"month":"2025-07","files_seen":[],"unknown_portal_files":[],"transactions":[],)"
            R"("reconciliation":[],"summary":{}})");
}

// Records an earlier build saved with amounts no month may hold: counted, named when live, and
// out of every total and of reconciliation; the issues their amounts made go.
TEST(LostAmounts, StayInTheDocumentOutOfTheTotals) {
  // b, c, e and f hold lost amounts: null, 1e13 (not below 10^13) and -1e300. d is just below
  // 10^13 and stays valid. The summary counts a and d, and the count of 5 leaves out only the
  // deleted e. The documents themselves are unchanged, and only reconciliation entries with null
  // or out-of-range amounts are dropped.
  Json doc = Json::parse(R"({"transactions": [
      {"id": "a", "date": "2025-04-01", "vendor_raw": "V", "vendor_key": "v", "amount": 1.5,
       "portal": "bmo", "category": "Food"},
      {"id": "b", "date": "2025-04-01", "vendor_raw": "V", "vendor_key": "v", "amount": null,
       "portal": "bmo", "category": "Food", "notes": "mine"},
      {"id": "c", "date": "2025-04-01", "vendor_raw": "V", "vendor_key": "v", "amount": 1e13,
       "portal": "paypal", "category": "Travel"},
      {"id": "d", "date": "2025-04-01", "vendor_raw": "V", "vendor_key": "v",
       "amount": -9999999999999.99, "portal": "bmo", "category": "Income"},
      {"id": "e", "date": "2025-04-01", "vendor_raw": "V", "vendor_key": "v", "amount": null,
       "portal": "paypal", "category": "Food", "deleted": true},
      {"id": "f", "date": "2025-04-01", "vendor_raw": "V", "vendor_key": "v", "amount": -1e300,
       "portal": "paypal", "category": "Food"}],
    "reconciliation": [{"amount": null}, {"amount": 7.25}, {"amount": 1e300}]})");
  const Json transactions = doc["transactions"];
  recompute_summary(doc);
  EXPECT_EQ(doc["summary"].dump(),
            R"({"income_total":9999999999999.99,"expense_total":1.5,"by_category":{"Food":1.5},)"
            R"("by_subcategory":{"Food / Needs Review":1.5},"transaction_count":5})");
  EXPECT_EQ(doc["transactions"], transactions);
  EXPECT_EQ(drop_lost_issues(doc), 2u);
  EXPECT_EQ(doc["reconciliation"].dump(), R"([{"amount":7.25}])");
  const LostAmounts lost = lost_amounts_of(doc);
  // The count includes the deleted e; live_ids leaves it out.
  EXPECT_EQ(lost.count, 4u);
  EXPECT_EQ(lost.live_ids, (std::vector<std::string>{"b", "c", "f"}));
  EXPECT_EQ(lost_amounts_message(lost.live_ids),
            "3 stored transaction(s) kept as saved but left out of the totals and reconciliation: "
            "the amount is not a finite number below 10^13 in size (b, c, f).");
  EXPECT_EQ(lost_amounts_message({"1", "2", "3", "4", "5", "6"}).substr(0, 2), "6 ");
  // Past five ids the list is cut to five and "...".
  EXPECT_NE(lost_amounts_message({"1", "2", "3", "4", "5", "6"}).find("(1, 2, 3, 4, 5, ...)."),
            std::string::npos);

  // Lost amounts of two portals on one day are no possible duplicate.
  std::vector<LedgerEntry> entries;
  // b and e have null amounts on one day under two portals, yet no duplicate is reported.
  for (const auto& t : transactions) entries.push_back(ledger_entry(t));
  EXPECT_EQ(detect_duplicates(entries), Json::array());

  // A lost record is still read for its other fields; an amount of another kind still fails.
  struct Case {
    const char* record;
    const char* error;
  } failing[] = {
      {R"({"id": "g", "vendor_raw": "V", "vendor_key": "v", "amount": null, "portal": "bmo"})",
       "transaction is missing 'date'"},
      {R"({"id": "h", "date": "2025-04-01", "vendor_raw": "V", "vendor_key": "v",
           "amount": "x", "portal": "bmo"})",
       "transaction amount is not a number"},
  };
  // A null amount does not excuse other faults: a missing date still fails, and a text amount is
  // rejected.
  for (const auto& c : failing) {
    Json broken = doc;
    broken["transactions"].push_back(Json::parse(c.record));
    try {
      recompute_summary(broken);
      ADD_FAILURE() << c.record;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace dkt
