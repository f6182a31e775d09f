/*
 * Tests the Plaid and SimpleFIN loaders, the removal of Plaid rows from stored months, and the
 * month-processing program, each against fixture files or a fresh temporary data folder. Loader
 * tests stream rows through a sink into a vector and compare every field row by row in file order.
 * Broken-file tests also count how many rows reached the sink before the throw. Removal and
 * program tests write or copy month documents, run the code, then compare the stored text byte for
 * byte, so an unneeded rewrite shows up as a change in formatting.
 */
#include "processing/loaders/aggregator_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <vector>

#include "processing/errors.hpp"
#include "processing/process/child.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

// Root of the fixture files; the golden subfolder holds the data folder and expected months for
// AggregatorRun.
const fs::path kFixtures = fs::path(DKT_FIXTURES) / "aggregator_files";

// Hands the loader a sink that moves each row into a vector, keeping the order the loader emits,
// which expect_rows relies on when it compares by index.
std::vector<Transaction> collect(void (*loader)(const fs::path&, const Sink&),
                                 const fs::path& path) {
  std::vector<Transaction> rows;
  loader(path, [&](Transaction&& t) { rows.push_back(std::move(t)); });
  return rows;
}

// The per-row values a test states; portal and source_file are passed once per file, and category
// and deleted are the same for every loaded row.
struct Expected {
  std::string id;
  std::string date;
  std::string vendor_raw;
  std::string vendor_key;
  double amount;
  std::string account;
  std::string last4;
  std::string institution;
  Json raw;
};

// ASSERT on the sizes first, so the loop never indexes past the end of either vector.
void expect_rows(const std::vector<Transaction>& rows, const std::vector<Expected>& expected,
                 const std::string& portal, const std::string& source_file) {
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Transaction& t = rows[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.vendor_raw);
    EXPECT_EQ(t.id, e.id);
    EXPECT_EQ(t.date, e.date);
    EXPECT_EQ(t.vendor_raw, e.vendor_raw);
    EXPECT_EQ(t.vendor_key, e.vendor_key);
    // Exact double equality, so expected amounts must be exactly what the loader produces, such as
    // 3.46 after rounding.
    EXPECT_EQ(t.amount, e.amount);
    EXPECT_EQ(t.portal, portal);
    EXPECT_EQ(t.account, e.account);
    EXPECT_EQ(t.account_last4, e.last4);
    EXPECT_EQ(t.institution_name, e.institution);
    EXPECT_EQ(t.source_file, source_file);
    EXPECT_EQ(t.raw, e.raw);
    // Every freshly loaded row must be Uncategorized and not deleted, whatever portal it came
    // from.
    EXPECT_EQ(t.category, "Uncategorized");
    EXPECT_FALSE(t.deleted);
  }
}

// currency and pending are taken as Json so a case can expect an explicit null to come through
// unchanged.
Json plaid_raw(const char* tx, const char* account, Json currency, Json pending) {
  return Json{{"plaid_transaction_id", tx},
              {"plaid_account_id", account},
              {"currency", currency},
              {"pending", pending}};
}

// The ids are fixed strings, so any change to how the loader derives them makes this test fail.
TEST(PlaidFile, ConvertsEveryUsableTransaction) {
  const std::string name = "plaid_item1_2024-01-31T120000.json";
  const std::string bank = "First Credit Union";
  const std::string chq = "Everyday Chequing ****0042";
  // Skipped: a transfer, an empty date and a blank description.
  expect_rows(collect(load_plaid_json, kFixtures / name),
              {
                  {"plaid_507c592b99dc649b", "2024-01-05", "Tim Hortons", "tim hortons", 12.5, chq,
                   "0042", bank, plaid_raw("tx1", "acc_chq", "CAD", false)},
                  // merchant_name null: the name; a deposit keeps its minus.
                  {"plaid_1ae10c2065eeca68", "2024-01-06", "PAYROLL DEPOSIT", "payroll deposit",
                   -25.5, "Savings", "", bank, plaid_raw("tx2", "acc_sav", "CAD", false)},
                  // amount null gives 0; null currency and pending stay null.
                  {"plaid_f8813f03258dba8c", "2024-01-07", "UBER 063015", "uber", 0.0, chq, "0042",
                   bank, plaid_raw("tx3", "acc_chq", nullptr, nullptr)},
                  // Unlisted account; empty merchant_name; trimmed date; amount rounded.
                  {"plaid_721bfa64bd3532d6", "2024-01-09", "Corner Store", "corner store", 3.46,
                   "Account", "", bank, plaid_raw("tx5", "acc_gone", "CAD", true)},
                  {"plaid_e6c2dd2744d9e4b9", "2024-01-10", "Pharmacy", "pharmacy", 7.25,
                   "Account ****12345", "2345", bank, plaid_raw("tx7", "acc_blank", "CAD", false)},
              },
              "plaid", name);
}

// The later file changes the amount from 12.5 to 13.0, so the row gets a new id while raw keeps
// the same plaid_transaction_id. This shows the id depends on the row's contents.
TEST(PlaidFile, ModifiedInLaterFileGetsNewIdSameTransactionId) {
  auto first = collect(load_plaid_json, kFixtures / "plaid_item1_2024-01-31T120000.json");
  auto later = collect(load_plaid_json, kFixtures / "plaid_item1_2024-02-01T120000.json");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, "plaid_c7a3283955d69972");
  EXPECT_NE(later[0].id, first[0].id);
  EXPECT_EQ(later[0].amount, 13.0);
  EXPECT_EQ(later[0].raw["plaid_transaction_id"], first[0].raw["plaid_transaction_id"]);
}

// A file with no accounts list and entries without ids or flags.
TEST(PlaidFile, MissingKeysTakeDefaults) {
  test::TempDir dir;
  fs::path file = dir / "plaid_x.json";
  test::write_file(file, R"({"added": [{"date": "2024-03-01", "name": "Kiosk", "amount": -0.0},
                                  {"date": "2024-03-02", "name": "Stall", "amount": 4}]})");
  auto rows = collect(load_plaid_json, file);
  ASSERT_EQ(rows.size(), 2u);
  // Absent keys become empty strings and false; an explicit null in the fixture stays null, as the
  // first test expects.
  const Json raw_defaults = {
      {"plaid_transaction_id", ""}, {"plaid_account_id", ""}, {"currency", ""}, {"pending", false}};
  EXPECT_EQ(rows[0].raw, raw_defaults);
  EXPECT_EQ(rows[0].account, "Account");
  EXPECT_EQ(rows[0].institution_name, "");
  // A negative zero must not leak into the identifier as "-0.00".
  EXPECT_EQ(rows[0].id, Transaction::make_id("plaid", "Account", "2024-03-01", 0.0, "Kiosk"));
  // An integer amount of 4 comes through as the double 4.0.
  EXPECT_EQ(rows[1].amount, 4.0);
}

// The default account id ends in 5432, which is the last4 most expected SimpleFIN rows carry.
Json simplefin_raw(const char* tx, Json memo, Json pending, const char* account = "ACT-9876-5432") {
  return Json{{"simplefin_transaction_id", tx},
              {"simplefin_account_id", account},
              {"memo", memo},
              {"pending", pending}};
}

// Six rows in fixture order; the time-zone test below reads indices 0 and 4 from the same file.
std::vector<Expected> simplefin_expected() {
  const std::string bank = "Example Bank";
  return {
      // The last second of 2023 in UTC; "-12.34" is money out.
      {"simplefin_57e1e7be04b086b6", "2023-12-31", "COFFEE SHOP 42", "coffee shop", 12.34,
       "USD Savings", "5432", bank, simplefin_raw("TRN-1", nullptr, false)},
      // Memo only; a positive amount is money in.
      {"simplefin_3900d62d546fca76", "2024-01-01", "Refund from store", "refund from store", -12.34,
       "USD Savings", "5432", bank, simplefin_raw("TRN-2", "Refund from store", nullptr)},
      // posted as text; payee after a blank description.
      {"simplefin_46272f3513cbaaf4", "2024-01-02", "Bakery", "bakery", -5.0, "USD Savings", "5432",
       bank, simplefin_raw("TRN-3", nullptr, true)},
      // posted with a fraction.
      {"simplefin_23d302ea7d0b41ca", "2024-01-03", "Bookstore", "bookstore", 3.5, "USD Savings",
       "5432", bank, simplefin_raw("TRN-4", nullptr, nullptr)},
      // Currency appended; last four from the name; institution from the domain.
      {"simplefin_2009734d9b1b4c4c", "2024-01-31", "Rent", "rent", 100.0, "Chequing 7788 (cad)",
       "7788", "credit.example.org", simplefin_raw("TRN-10", nullptr, nullptr, "acct")},
      {"simplefin_f4e590345ac0bd51", "2024-01-01", "Gift", "gift", -1.0, "Account", "", "",
       simplefin_raw("TRN-11", nullptr, nullptr, "x")},
  };
}

TEST(SimplefinFile, ConvertsEveryUsableTransaction) {
  const std::string name = "simplefin_simplefin_bank_example_com_2024-01-31T120000.json";
  expect_rows(collect(load_simplefin_json, kFixtures / name), simplefin_expected(), "simplefin",
              name);
}

// Row 0 is the last second of 2023 in UTC. At UTC+14 (the "<+14>-14" zone) a local-time conversion
// would give 2024-01-01, so the extreme zones catch any use of local time.
TEST(SimplefinFile, DatesAreUtcWhateverTheLocalZone) {
  const std::string name = "simplefin_simplefin_bank_example_com_2024-01-31T120000.json";
  const char* saved = getenv("TZ");
  // The value is copied because setenv may overwrite the string getenv returned.
  const std::string saved_tz = saved ? saved : "";
  for (const char* tz : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles", "Asia/Kolkata",
                         "<+14>-14", "<-12>12"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ after setenv; without it the old zone could still apply.
    tzset();
    auto rows = collect(load_simplefin_json, kFixtures / name);
    // Guards the read of rows[4] below against a shorter result.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].date, "2023-12-31");
    EXPECT_EQ(rows[4].date, "2024-01-31");
  }
  // Restores the original zone, or unsets it, so later tests in the same process see the
  // environment they started with.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Worked cases: a currency already in the name is left out, even with other case or padding (" USD
// " against "Savings usd"). " Joint " with EUR is trimmed and gets " (EUR)". last4 comes from the
// id ("A-11112222" gives "2222") or else from the name ("Card 4500***5896" gives "5896"). A blank
// or null name becomes "Account".
TEST(SimplefinFile, AccountLabels) {
  struct Case {
    Json account;
    std::string label;
    std::string last4;
  };
  const std::vector<Case> cases = {
      {{{"id", "A-1111"}, {"name", "USD Savings"}, {"currency", "USD"}}, "USD Savings", "1111"},
      {{{"id", "A-11112222"}, {"name", "Savings usd"}, {"currency", " USD "}},
       "Savings usd",
       "2222"},
      {{{"id", "A"}, {"name", " Joint "}, {"currency", "EUR"}}, "Joint (EUR)", ""},
      {{{"id", "A"}, {"name", "Card 4500***5896"}, {"currency", ""}}, "Card 4500***5896", "5896"},
      {{{"name", "  "}}, "Account", ""},
      {{{"name", nullptr}, {"currency", "cad"}}, "Account (cad)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.dump());
    auto got = detail::simplefin_account_label(c.account);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.last4, c.last4);
  }
}

// Each of these posted values makes the converter return no transaction instead of throwing. They
// are fractional or exponent text, a bool, null, blank text, a huge double, and the int64 and
// uint64 maxima.
TEST(SimplefinFile, PostedValuesThatGiveNoDate) {
  const detail::AccountLabel account{"A", "", ""};
  for (Json posted :
       {Json("1704067199.5"), Json(true), Json(nullptr), Json("1e9"), Json(" "), Json(1e300),
        Json(std::numeric_limits<int64_t>::max()), Json(std::numeric_limits<uint64_t>::max())}) {
    SCOPED_TRACE(posted.dump());
    Json tx = {{"posted", posted}, {"amount", "1.00"}, {"description", "Shop"}};
    EXPECT_FALSE(detail::simplefin_tx_to_transaction(tx, account, "", "f.json").has_value());
  }
  // Padded integer text " -1 " is accepted, giving 1969-12-31 in UTC; amount text with an
  // exponent, "+1e1", gives 10, and as money in it is stored as -10.0.
  Json tx = {{"posted", " -1 "}, {"amount", "+1e1"}, {"description", "Shop"}};
  auto t = detail::simplefin_tx_to_transaction(tx, account, "", "f.json");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->date, "1969-12-31");
  EXPECT_EQ(t->amount, -10.0);
}

// posted is a valid whole timestamp here, so each rejection comes from the amount alone: currency
// signs, separators, NaN, inf, units, empty text or a non-scalar.
TEST(SimplefinFile, AmountsThatAreNoNumber) {
  const detail::AccountLabel account{"A", "", ""};
  for (Json amount : {Json("$5.00"), Json("1,234.50"), Json("NaN"), Json("inf"), Json("."),
                      Json("5 USD"), Json(""), Json(Json::array())}) {
    SCOPED_TRACE(amount.dump());
    Json tx = {{"posted", 1704067200}, {"amount", amount}, {"description", "Shop"}};
    EXPECT_FALSE(detail::simplefin_tx_to_transaction(tx, account, "", "f.json").has_value());
  }
}

// rows_before is how many rows the loader passed to the sink before it threw.
struct BadFile {
  std::string name;
  std::string content;
  std::string kind;
  std::string message;  // empty: the parser's own text
  size_t rows_before;
};

// Lists nested far deeper than any reader follows.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

// Every case is written under its own name in one temporary folder, since top-level TypeError
// messages name the file.
void expect_bad_files(void (*loader)(const fs::path&, const Sink&),
                      const std::vector<BadFile>& cases) {
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::path file = dir / c.name;
    test::write_file(file, c.content);
    size_t rows = 0;
    try {
      loader(file, [&](Transaction&&) { ++rows; });
      // No throw fails the case, but the row count below is still checked.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(error_kind(e), c.kind);
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    EXPECT_EQ(rows, c.rows_before);
  }
}

// Cases e and f show that valid rows are emitted before a later entry fails its type check. Case g
// shows that a parse failure emits nothing, even after a valid entry, because the whole document
// is parsed first.
TEST(PlaidFile, BrokenFilesRaise) {
  const std::string ok_tx = R"({"date": "2024-01-01", "name": "Shop", "amount": 1})";
  expect_bad_files(
      load_plaid_json,
      {
          {"plaid_a.json", "{\"added\": [", "JSONDecodeError", "", 0},
          {"plaid_b.json", "[]", "TypeError", "plaid_b.json is an array, expected an object", 0},
          {"plaid_c.json", R"({"accounts": [1]})", "TypeError",
           "accounts[0] is a number, expected an object", 0},
          {"plaid_d.json", R"({"added": {}})", "TypeError", "added is an object, expected an array",
           0},
          {"plaid_e.json", R"({"added": [)" + ok_tx + R"(, "x"]})", "TypeError",
           "added[1] is a string, expected an object", 1},
          {"plaid_f.json", R"({"added": [)" + ok_tx + R"(], "modified": [null]})", "TypeError",
           "modified[0] is null, expected an object", 1},
          {"plaid_g.json", R"({"added": [)" + ok_tx + ", " + kDeep + "]}", "JSONDecodeError",
           "Maximum nesting depth exceeded: line 1 column 576 (char 575)", 0},
      });
  // An empty file is a decode error; a file that does not exist is a FileNotFoundError rather than
  // a decode error.
  expect_bad_files(load_plaid_json, {{"plaid_missing.json", "", "JSONDecodeError", "", 0}});
  size_t rows = 0;
  EXPECT_THROW(load_plaid_json(kFixtures / "plaid_absent.json", [&](Transaction&&) { ++rows; }),
               FileNotFoundError);
}

// Messages name the full path into the document, as in accounts[0].transactions[0].
TEST(SimplefinFile, BrokenFilesRaise) {
  expect_bad_files(load_simplefin_json,
                   {
                       {"simplefin_a.json", "{\"accounts\": [}", "JSONDecodeError", "", 0},
                       {"simplefin_b.json", "\"text\"", "TypeError",
                        "simplefin_b.json is a string, expected an object", 0},
                       {"simplefin_c.json", R"({"accounts": [{"org": "bank"}]})", "TypeError",
                        "accounts[0].org is a string, expected an object", 0},
                       {"simplefin_d.json", R"({"accounts": [{"transactions": [null]}]})",
                        "TypeError", "accounts[0].transactions[0] is null, expected an object", 0},
                       {"simplefin_e.json", R"({"accounts": [{"transactions": 5}]})", "TypeError",
                        "accounts[0].transactions is a number, expected an array", 0},
                       {"simplefin_f.json", R"({"accounts": )" + kDeep + "}", "JSONDecodeError",
                        "Maximum nesting depth exceeded: line 1 column 526 (char 525)", 0},
                   });
}

// Removal files run against the month documents of a fresh data folder.
class PlaidRemoval : public ::testing::Test {
 protected:
  // Each test gets its own TempDir, so the data folder starts empty apart from what
  // init_data_paths lays out.
  void SetUp() override { init_data_paths(data_); }

  fs::path month(const std::string& key) const { return data_ / "processed" / (key + ".json"); }

  // A minimal row: these tests give removal only an id, a deleted flag and raw.
  static Json row(const std::string& id, Json raw, bool deleted = false) {
    return Json{{"id", id}, {"deleted", deleted}, {"raw", std::move(raw)}};
  }

  static Json doc(const std::string& key, Json rows) {
    return Json{{"month", key}, {"transactions", std::move(rows)}, {"summary", Json::object()}};
  }

  // Always the same path, so each call overwrites the previous removal file; the given text
  // becomes the "removed" value.
  fs::path removal(const std::string& removed_json) const {
    fs::path file = data_ / "raw" / "2024-03" / "plaid_item1_2024-03-01T000000.removed.json";
    test::write_file(file, R"({"item_id": "item1", "removed": )" + removed_json + "}");
    return file;
  }

  test::TempDir dir_;
  const fs::path data_ = dir_.path();
};

// p1 marks a in January and f in February. p2's row b is already deleted and is not counted. Row c
// is not matched because its p1 is a simplefin id. The empty and missing ids match nothing. That
// gives the expected count of 2.
TEST_F(PlaidRemoval, MarksMatchingRowsInEveryMonth) {
  save_json(month("2024-01"),
            doc("2024-01", {row("a", {{"plaid_transaction_id", "p1"}}),
                            row("b", {{"plaid_transaction_id", "p2"}}, true),
                            row("c", {{"simplefin_transaction_id", "p1"}}),
                            row("d", {{"plaid_transaction_id", ""}}), row("e", nullptr)}));
  save_json(month("2024-02"), doc("2024-02", {row("f", {{"plaid_transaction_id", "p1"}})}));
  // Compact text: a rewrite would show as pretty output.
  const std::string untouched = doc("2024-03", {row("g", {{"plaid_transaction_id", "p9"}})}).dump();
  // Written compact, so a rewrite of March with nothing to change would show as different text.
  test::write_file(month("2024-03"), untouched);

  EXPECT_EQ(
      apply_plaid_removed(removal(
          R"([{"transaction_id": "p1"}, {"transaction_id": "p2"}, {"transaction_id": ""}, {}])")),
      2);

  Json jan = load_json(month("2024-01"));
  std::vector<bool> deleted;
  for (const auto& t : jan["transactions"]) deleted.push_back(t["deleted"].get<bool>());
  EXPECT_EQ(deleted, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(load_json(month("2024-02"))["transactions"][0]["deleted"], true);
  EXPECT_EQ(test::read_file(month("2024-03")), untouched);

  // Applied again, as after a later sync: nothing left to count, nothing rewritten.
  const std::string jan_text = test::read_file(month("2024-01"));
  // February is rewritten compact so that a second save of it would change its text.
  test::write_file(month("2024-02"), load_json(month("2024-02")).dump());
  const std::string feb_text = test::read_file(month("2024-02"));
  EXPECT_EQ(apply_plaid_removed(removal(R"([{"transaction_id": "p1"}])")), 0);
  EXPECT_EQ(test::read_file(month("2024-01")), jan_text);
  EXPECT_EQ(test::read_file(month("2024-02")), feb_text);
}

// A month an earlier build saved with amounts beyond range (null for the non-finite ones) keeps
// those rows as they were stored; one the feed removes is marked like any other.
TEST_F(PlaidRemoval, RowsWithLostAmountsStayAsStored) {
  // Builds a complete row; "lost" has a null amount and "big" has 1e300.
  auto full = [](const std::string& id, Json amount, const std::string& plaid_id) {
    return Json{
        {"id", id},          {"date", "2024-01-05"}, {"vendor_raw", "V"},
        {"vendor_key", "v"}, {"amount", amount},     {"portal", "plaid"},
        {"notes", "mine"},   {"deleted", false},     {"raw", {{"plaid_transaction_id", plaid_id}}}};
  };
  const Json jan = doc("2024-01", {full("a", 4.0, "p1"), full("lost", nullptr, "p2"),
                                   full("b", 2.0, "p3"), full("big", 1e300, "p4")});
  save_json(month("2024-01"), jan);
  EXPECT_EQ(apply_plaid_removed(removal(R"([{"transaction_id": "p1"}, {"transaction_id": "p4"}])")),
            2);
  Json expected = jan;
  expected["transactions"][0]["deleted"] = true;
  expected["transactions"][3]["deleted"] = true;
  // The month comes back as pretty_json of the original with only the two deleted flags changed,
  // so the null and 1e300 amounts are kept as stored.
  EXPECT_EQ(test::read_file(month("2024-01")), pretty_json(expected));
}

// An empty list, null, and entries with empty or missing ids all count 0, leave the text unchanged
// and leave no "<month>.json.tmp" behind.
TEST_F(PlaidRemoval, NothingToRemoveWritesNothing) {
  const std::string text = doc("2024-01", {row("a", {{"plaid_transaction_id", "p1"}})}).dump();
  test::write_file(month("2024-01"), text);
  for (const char* removed : {"[]", "null", R"([{"transaction_id": ""}, {}])"}) {
    SCOPED_TRACE(removed);
    EXPECT_EQ(apply_plaid_removed(removal(removed)), 0);
    EXPECT_EQ(test::read_file(month("2024-01")), text);
    EXPECT_FALSE(fs::exists(month("2024-01").string() + ".tmp"));
  }
}

// With nothing to scan, removal returns 0 and does not create the processed folder.
TEST_F(PlaidRemoval, NoProcessedFolder) {
  EXPECT_EQ(apply_plaid_removed(removal(R"([{"transaction_id": "p1"}])")), 0);
  EXPECT_FALSE(fs::exists(data_ / "processed"));
}

// January is saved with its row marked before February fails to parse; March, which also holds p1,
// is never reached and keeps its text.
TEST_F(PlaidRemoval, UnreadableMonthStopsThere) {
  save_json(month("2024-01"), doc("2024-01", {row("a", {{"plaid_transaction_id", "p1"}})}));
  test::write_file(month("2024-02"), "{\"month\": \"2024-02\", \"transactions\": [");
  const std::string later = doc("2024-03", {row("c", {{"plaid_transaction_id", "p1"}})}).dump();
  test::write_file(month("2024-03"), later);

  fs::path file = removal(R"([{"transaction_id": "p1"}])");
  try {
    apply_plaid_removed(file);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(error_kind(e), "JSONDecodeError");
  }
  EXPECT_EQ(load_json(month("2024-01"))["transactions"][0]["deleted"], true);
  EXPECT_EQ(test::read_file(month("2024-03")), later);
}

// A bad removal file fails before any month is touched: broken JSON, a top-level array, a
// non-object entry, or "removed" given as a string.
TEST_F(PlaidRemoval, BrokenRemovalFileWritesNothing) {
  const std::string text = doc("2024-01", {row("a", {{"plaid_transaction_id", "p1"}})}).dump();
  test::write_file(month("2024-01"), text);
  struct Case {
    std::string content;
    std::string kind;
  };
  fs::path file = data_ / "raw" / "2024-03" / "plaid_x.removed.json";
  for (const Case& c :
       std::vector<Case>{{"{\"removed\": [", "JSONDecodeError"},
                         {"[{\"transaction_id\": \"p1\"}]", "TypeError"},
                         {R"({"removed": [{"transaction_id": "p1"}, 7]})", "TypeError"},
                         {R"({"removed": "p1"})", "TypeError"}}) {
    SCOPED_TRACE(c.content);
    test::write_file(file, c.content);
    try {
      apply_plaid_removed(file);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(error_kind(e), c.kind);
    }
    EXPECT_EQ(test::read_file(month("2024-01")), text);
  }
}

// The month processor over raw month folders, as the bank feeds hand them over.
class AggregatorRun : public ::testing::Test {
 protected:
  // Every test starts from a copy of the same golden data folder.
  void SetUp() override { fs::copy(kGolden / "data", data_, fs::copy_options::recursive); }

  // The result line.
  std::string run(const std::vector<std::string>& args) {
    // Copies the current environment and points DKT_DATA_DIR at this test's folder, so the program
    // never touches another folder.
    process::Options options;
    options.env = process::current_env();
    (*options.env)["DKT_DATA_DIR"] = data_.string();
    std::vector<std::string> argv = {std::string(DKT_BIN_DIR) + "/dkt-process_month"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Result r = process::run(argv, options);
    // EXPECT rather than ASSERT, so the output is still returned and the error text is printed.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    // When no newline is left, rfind gives npos and npos + 1 wraps to 0, so the whole output is
    // returned.
    return out.substr(out.rfind('\n') + 1);
  }

  // Compares byte for byte, so formatting differences fail just like content differences.
  void expect_month(const std::string& key, const std::string& expected_file) {
    SCOPED_TRACE(key);
    EXPECT_EQ(test::read_file(data_ / "processed" / (key + ".json")),
              test::read_file(kGolden / "expected" / expected_file));
  }

  // Declared before dir_ and data_, and read in SetUp.
  const fs::path kGolden = kFixtures / "golden";
  test::TempDir dir_;
  // Initialized from dir_, which is declared just above and so is constructed first.
  const fs::path data_ = dir_.path();
};

TEST_F(AggregatorRun, RemovalReachesStoredRowsAndRowsOfItsOwnRun) {
  // The expected result line is compared as text, so key order, spacing and the note about the
  // removal file yielding no rows must all match exactly.
  auto result = [](const std::string& touched) {
    return R"({"ok": true, "touched_months": [)" + touched +
           R"(], "skipped_files": [], "notes": [{"file": )"
           R"("plaid_item1_2024-01-21T100000.removed.json", "message": "Recognized as )"
           R"(plaid_removed but no transactions were extracted. The file may be empty, a )"
           R"(different export type, or in a format the parser doesn't handle."}], "error": null})";
  };
  // Copies one golden raw month into the data folder, as a feed sync would.
  auto sync = [this](const std::string& month) {
    fs::create_directories(data_ / "raw" / month);
    fs::copy(kGolden / "raw" / month, data_ / "raw" / month, fs::copy_options::recursive);
  };

  sync("2023-12");
  run({"2023-12"});
  // The next sync removes tx0, stored in December, and tx3, loaded in this run: both are
  // marked, and both months' summaries leave them out.
  sync("2024-01");
  EXPECT_EQ(run({"2024-01"}), result(R"("2023-12", "2024-01")"));
  expect_month("2023-12", "2023-12.after_first_removal.json");
  expect_month("2024-01", "2024-01.after_removal.json");
  const Json bundle = load_json(data_ / "dashboard_data.json");
  // The bundle's first month counts 0 transactions once the removal has marked its rows.
  EXPECT_EQ(bundle["months"][0]["summary"]["transaction_count"], 0);

  // The next sync's run reads the folder again: nothing left to change.
  EXPECT_EQ(run({"2024-01"}), result(R"("2024-01")"));
  expect_month("2024-01", "2024-01.after_removal.json");
  expect_month("2023-12", "2023-12.after_first_removal.json");
}

// Each broken file is skipped and reported with the loader's message, and the run still exits with
// status 0.
TEST_F(AggregatorRun, BrokenRawFilesAreSkippedWithTheirMessage) {
  fs::path in = data_ / "incoming";
  test::write_file(in / "plaid_a.json", "[1, 2]");
  test::write_file(in / "simplefin_b.json", R"({"accounts": [{"org": 3}]})");
  test::write_file(in / "simplefin_c.json", R"({"accounts": [)");
  const std::string line = run({"2024-01", "--input-dir", in.string()});
  Json result = Json::parse(line);
  ASSERT_EQ(result["skipped_files"].size(), 3u) << line;
  EXPECT_EQ(
      result["skipped_files"][0],
      (Json{{"file", "plaid_a.json"}, {"reason", "plaid_a.json is an array, expected an object"}}));
  EXPECT_EQ(result["skipped_files"][1],
            (Json{{"file", "simplefin_b.json"},
                  {"reason", "accounts[0].org is a number, expected an object"}}));
  EXPECT_EQ(result["skipped_files"][2]["file"], "simplefin_c.json");
  // The reason for the parse failure must equal load_json's own message for the same file.
  std::string parse_message;
  try {
    load_json(in / "simplefin_c.json");
  } catch (const std::exception& e) {
    parse_message = e.what();
  }
  EXPECT_FALSE(parse_message.empty());
  EXPECT_EQ(result["skipped_files"][2]["reason"], parse_message);
  // No file yielded a row, so the run creates no processed folder.
  EXPECT_FALSE(fs::exists(data_ / "processed"));
}

}  // namespace
}  // namespace dkt
