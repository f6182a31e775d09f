/*
 * Tests the institution CSV loaders. Each loader takes a file path and a sink and calls the sink
 * once per transaction, in file order. For every fixture, `detect_portal` must name the format,
 * and every field of every transaction must match a table of expected rows, including the id.
 * Further tests cover helpers in `detail`: the BMO account label taken from the file name, PayPal
 * date-order detection, Wise currency splitting and dates followed by a time of day. Other tests
 * check that a failing row still lets the earlier rows through, that amounts are rounded to cents,
 * and that empty files give no rows.
 */
#include "processing/loaders/institution_csv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "processing/errors.hpp"
#include "processing/loaders/csv_frame.hpp"
#include "processing/loaders/detect.hpp"
#include "processing/records/dates.hpp"
#include "processing/records/transaction.hpp"

namespace dkt {
namespace {

// Fixture directory under the path given by the `DKT_FIXTURES` macro.
const fs::path kDir = fs::path(DKT_FIXTURES) / "institution_csv";

// Runs a loader to completion and returns what reached its sink, in emission order.
std::vector<Transaction> collect(const Loader& loader, const fs::path& path) {
  std::vector<Transaction> out;
  loader(path, [&](Transaction&& t) { out.push_back(std::move(t)); });
  return out;
}

// `load_paypal` takes an extra notes pointer. Passing nullptr here adapts it to the two-argument
// `Loader` shape and collects no notes.
Loader paypal_without_notes() {
  return [](const fs::path& p, const Sink& s) { load_paypal(p, nullptr, s); };
}

// Expected values for one transaction. The id is `own_id` when that is non-empty. Otherwise it is
// `make_id` over portal, account, date, amount and `id_text`, falling back to `vendor_raw`.
struct Row {
  std::string date;
  double amount;
  std::string account;
  std::string last4;
  std::string vendor_raw;
  std::string vendor_key;
  // What the standard id hashes when it is not the description; or the row's own id.
  std::optional<std::string> id_text = std::nullopt;
  std::string own_id = "";
};

// `detected` is what `detect_portal` reports, while `portal` is what transactions carry. For Wise
// the two differ: "wise_csv" versus "wise".
struct Case {
  std::string file;
  std::string detected;
  Loader loader;
  std::string portal;
  std::vector<Row> rows;
};

const std::string kBottle =
    "Stainless Steel Insulated Water Bottle with Straw Lid and Carry Handle, 32 oz, Leak Proof, "
    "for Hiking, Camping and Travel, Dishwasher Safe - ";

std::vector<Case> cases() {
  // Amazon rows keep 120 characters of the title in `vendor_raw`, but their ids hash only the
  // first 80.
  const std::string bottle80 = kBottle.substr(0, 80);
  // Vendor keys are lowercased with store numbers removed, as in "#1234". The two identical Amazon
  // rows get identical ids. A truncated BMO row yields an amount of -0.0 with empty text. A PayPal
  // row with no date keeps an empty date. Stripe rows use their charge id as their own id, except
  // for the one row that has none.
  return {
      {"bmo-chq.csv",
       "bmo",
       load_bmo,
       "bmo",
       {
           {"2024-01-05", 12.50, "BMO Chequing", "5678", "[CW] TIM HORTONS #1234 OTTAWA ON",
            "[cw] tim hortons ottawa"},
           {"2024-01-07", -1500.00, "BMO Chequing", "5678", "PAYROLL DEPOSIT ACME CORP",
            "payroll deposit acme corp"},
           {"2024-01-12", 8.99, "BMO Chequing", "5678", "NETFLIX.COM", "netflix.com"},
           // A row cut short after its date: no amount, no description.
           {"2024-01-13", -0.0, "BMO Chequing", "5678", "", ""},
       }},
      {"paypal_download.csv",
       "paypal",
       paypal_without_notes(),
       "paypal",
       {
           {"2024-01-13", 25.00, "paypal", "", "Corner Books", "corner books"},
           {"2024-04-03", 11.99, "paypal-usd", "", "Spotify", "spotify"},
           {"2024-04-07", -25.00, "paypal", "", "Corner Books", "corner books"},
           {"2024-04-08", 1.50, "paypal", "", "PayPal Fee", "paypal", ""},
           {"", 3.00, "paypal", "", "Late Shop", "late shop"},
       }},
      {"amazon_orders.csv",
       "amazon",
       load_amazon,
       "amazon",
       {
           {"2024-01-15", 23.99, "amazon", "", "Amazon: " + kBottle.substr(0, 120), "amazon",
            std::nullopt, Transaction::make_id("amazon", "amazon", "2024-01-15", 23.99, bottle80)},
           {"2024-01-15", 23.99, "amazon", "", "Amazon: " + kBottle.substr(0, 120), "amazon",
            std::nullopt, Transaction::make_id("amazon", "amazon", "2024-01-15", 23.99, bottle80)},
           {"2024-01-20", 12.00, "amazon", "", "Amazon: 702-7654321-7654321", "amazon",
            std::nullopt,
            Transaction::make_id("amazon", "amazon", "2024-01-20", 12.0, "702-7654321-7654321")},
           {"2024-01-22", -5.00, "amazon", "", "Amazon: Amazon Gift Card Reload", "amazon",
            std::nullopt,
            Transaction::make_id("amazon", "amazon", "2024-01-22", -5.0,
                                 "Amazon Gift Card Reload")},
       }},
      {"instacart_orders.csv",
       "instacart",
       load_instacart,
       "instacart",
       {
           {"2024-02-03", 154.20, "instacart", "", "Instacart - Costco", "instacart costco"},
           {"2024-02-10", 20.00, "instacart", "", "Instacart - Instacart", "instacart instacart"},
           {"2024-02-17", 9.99, "instacart", "", "Instacart - Instacart payment",
            "instacart instacart"},
       }},
      {"eqbank_savings.csv",
       "eqbank",
       load_eqbank_csv,
       "eqbank",
       {
           {"2024-03-01", 45.00, "EQ", "", "Interac e-Transfer to J Doe",
            "interac e-transfer to j doe"},
           {"2024-03-02", -2000.00, "EQ", "", "Payroll Deposit ACME", "payroll deposit acme"},
       }},
      {"capitalone_card.csv",
       "capitalone",
       load_capitalone_csv,
       "capitalone",
       {
           {"2024-03-10", 12.34, "CapitalOne", "1234", "GROCERY MART 123", "grocery mart"},
           {"2024-03-12", -100.00, "CapitalOne", "1234", "REFUND GROCERY MART",
            "refund grocery mart"},
       }},
      {"stripe_payments.csv",
       "stripe",
       load_stripe_csv,
       "stripe",
       {
           {"2024-03-01", -20.00, "Stripe (USD)", "", "Acme Corp", "acme corp", std::nullopt,
            "ch_123"},
           {"2024-03-02", -5.00, "Stripe (CAD)", "", "J Smith", "j smith"},
           {"2024-03-03", 7.50, "Stripe (USD)", "", "Stripe charge", "stripe charge", std::nullopt,
            "ch_125"},
       }},
      // The payments export stamps "created" with a time of day.
      {"stripe_payments_timed.csv",
       "stripe",
       load_stripe_csv,
       "stripe",
       {
           {"2021-02-03", -25.00, "Stripe (USD)", "", "Northwind Ltd", "northwind ltd",
            std::nullopt, "ch_3Ab1"},
           {"2021-02-17", -12.50, "Stripe (USD)", "", "J Smith", "j smith", std::nullopt,
            "ch_3Ab2"},
           {"2021-03-01", 4.00, "Stripe (USD)", "", "Stripe charge", "stripe charge", std::nullopt,
            "ch_3Ab3"},
       }},
      {"amex_activity.csv",
       "amex",
       load_amex_csv,
       "amex",
       {
           {"2024-01-05", 45.10, "AmEx", "1003", "STARBUCKS STORE 01234", "starbucks store"},
           {"2024-01-07", 0.0, "AmEx", "1003", "ANNUAL PERK", "annual perk"},
       }},
      {"wealthsimple_cash_2024.csv",
       "wealthsimple_cash",
       load_wealthsimple_cash_csv,
       "wealthsimple_cash",
       {
           {"2024-02-10", 25.00, "Wealthsimple Cash", "", "Grocery Mart", "grocery mart"},
           {"2024-02-11", -500.00, "Wealthsimple Cash", "", "Deposit", "deposit"},
           {"2024-02-12", -1.25, "Wealthsimple Cash", "", "Interest earned", "interest earned"},
       }},
      {"chase_card.csv",
       "chase",
       load_chase_csv,
       "chase",
       {
           {"2024-01-12", 8.75, "Chase Card", "", "CORNER CAFE", "corner cafe"},
           {"2024-01-14", -20.00, "Chase Card", "", "BOOK NOOK", "book nook"},
       }},
      {"rbc_chequing.csv",
       "rbc",
       load_rbc_csv,
       "rbc",
       {
           {"2024-01-05", 54.20, "RBC Chequing", "8901", "GROCERY MART STORE 12",
            "grocery mart store"},
           {"2024-01-06", 10.00, "RBC Chequing (USD)", "8901", "AMAZON.COM", "amazon.com"},
           {"2024-01-07", -2000.00, "RBC Chequing", "8901", "PAYROLL ACME", "payroll acme"},
           {"2024-01-09", 3.00, "RBC Chequing", "8901", "Chequing", "chequing"},
       }},
      {"venmo_statement.csv",
       "venmo",
       load_venmo_csv,
       "venmo",
       {
           {"2024-03-05", 12.50, "Venmo", "", "Corner Cafe \u2014 pizza", "corner cafe pizza"},
           {"2024-03-06", -400.00, "Venmo", "", "Sam Roe \u2014 rent share", "sam roe rent share"},
           {"2024-03-07", 50.00, "Venmo", "", "standard transfer", "standard transfer"},
       }},
      {"wise_transactions.csv",
       "wise_csv",
       load_wise_csv,
       "wise",
       {
           {"2024-01-15", 12.34, "Wise (EUR)", "4321",
            "Card transaction of 12.34 EUR issued by Cafe Nero ROMA \u2014 CAFE NERO ROMA",
            "card transaction of eur issued by cafe nero roma cafe nero roma"},
           {"2024-01-16", -1000.00, "Wise (CAD)", "",
            "Received money from ACME CORP \u2014 ACME CORP",
            "received money from acme corp acme corp"},
       }},
      // The statement export writes its dates day first with "-".
      {"wise_statement.csv",
       "wise_csv",
       load_wise_csv,
       "wise",
       {
           {"2020-08-24", 18.40, "Wise (EUR)", "1234",
            "Card transaction of 18.40 EUR issued by Boulangerie Paul PARIS \u2014 BOULANGERIE "
            "PAUL PARIS",
            "card transaction of eur issued by boulangerie paul paris boulangerie paul paris"},
           {"2020-08-31", -1000.00, "Wise (EUR)", "",
            "Received money from ACME GMBH \u2014 ACME GMBH",
            "received money from acme gmbh acme gmbh"},
           {"2020-09-01", 7.25, "Wise (EUR)", "1234",
            "Card transaction of 7.25 EUR issued by Cafe Kranzler BERLIN \u2014 CAFE KRANZLER "
            "BERLIN",
            "card transaction of 7. eur issued by cafe kranzler berlin cafe kranzler berlin"},
       }},
      {"wise_newer.csv",
       "wise_csv",
       load_wise_csv,
       "wise",
       {
           {"2024-02-01", -1234.56, "Wise (USD)", "", "hotel lumen", "hotel lumen"},
           {"2024-02-03", 40.00, "Wise (CAD)", "", "DEPOSIT", "deposit"},
       }},
  };
}

// All fixtures run in one test. `SCOPED_TRACE` tags each failure with its file and row.
TEST(InstitutionCsv, EachFormatGivesItsTransactions) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.file);
    const fs::path path = kDir / c.file;
    EXPECT_EQ(detect_portal(path), c.detected);
    const auto txs = collect(c.loader, path);
    // `ASSERT` ends this iteration on a count mismatch, so `c.rows[i]` is never read past its end.
    ASSERT_EQ(txs.size(), c.rows.size());
    for (size_t i = 0; i < txs.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      const Transaction& t = txs[i];
      const Row& want = c.rows[i];
      EXPECT_EQ(t.date, want.date);
      EXPECT_DOUBLE_EQ(t.amount, want.amount);
      EXPECT_EQ(t.portal, c.portal);
      EXPECT_EQ(t.account, want.account);
      EXPECT_EQ(t.account_last4, want.last4);
      EXPECT_EQ(t.vendor_raw, want.vendor_raw);
      EXPECT_EQ(t.vendor_key, want.vendor_key);
      // Example: the Stripe "J Smith" row has no `own_id`, so its id is `make_id("stripe", "Stripe
      // (CAD)", "2024-03-02", -5.00, "J Smith")`.
      const std::string id =
          !want.own_id.empty()
              ? want.own_id
              : Transaction::make_id(c.portal, want.account, want.date, want.amount,
                                     want.id_text.value_or(want.vendor_raw));
      EXPECT_EQ(t.id, id);
      // `source_file` holds the bare file name, not the fixture directory path.
      EXPECT_EQ(t.source_file, c.file);
      EXPECT_EQ(t.category, "Uncategorized");
      EXPECT_TRUE(t.raw.is_object());
    }
  }
}

// `raw` keeps the row's cells as text, with headers exactly as written. That includes the leading
// space in " Transaction Amount" and the original "-12.50", even though the transaction amount is
// 12.50. Keys appear in column order.
TEST(InstitutionCsv, RawKeepsTheRowAsWritten) {
  const auto txs = collect(load_bmo, kDir / "bmo-chq.csv");
  ASSERT_FALSE(txs.empty());
  EXPECT_EQ(txs[0].raw.dump(),
            R"({"First Bank Card":"'5191230012345678","Transaction Type":"DEBIT",)"
            R"("Date Posted":"20240105"," Transaction Amount":"-12.50",)"
            R"("Description":"[CW] TIM HORTONS #1234 OTTAWA ON"})");
  // The truncated last row has no amount or description cell, so those keys read as null rather
  // than as empty strings.
  EXPECT_TRUE(txs.back().raw[" Transaction Amount"].is_null());
  EXPECT_TRUE(txs.back().raw["Description"].is_null());
}

// The cases show whole name tokens are matched case-insensitively. "mc" or "mastercard" gives
// Mastercard, and "chq" or "checking" gives Chequing. "mcdonalds" and "bmochq" contain those
// letters but not as separate tokens, so they fall back to plain "BMO".
TEST(InstitutionCsv, BmoAccountLabelComesFromTheFileName) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"bmo_mc_2024.csv", "BMO Mastercard"},
      {"MC-jan.csv", "BMO Mastercard"},
      {"my mastercard.csv", "BMO Mastercard"},
      {"bmo-chq.csv", "BMO Chequing"},
      {"chq.csv", "BMO Chequing"},
      {"Checking_2024.csv", "BMO Chequing"},
      {"mcdonalds.csv", "BMO"},
      {"bmo.csv", "BMO"},
      {"bmochq.csv", "BMO"},
  };
  for (const auto& [name, label] : names) {
    EXPECT_EQ(detail::bmo_account_label_from_filename(fs::path("/x") / name), label) << name;
  }
}

// Detection still names this file BMO, but the loader needs the header in its exact case and
// quietly emits nothing instead of throwing.
TEST(InstitutionCsv, BmoWithoutItsCaseSensitiveHeaderYieldsNothing) {
  const fs::path path = kDir / "bmo_lowercase.csv";
  EXPECT_EQ(detect_portal(path), "bmo");
  EXPECT_TRUE(collect(load_bmo, path).empty());
}

// The order is decided across all cells. A first part above 12 forces day first, and a second part
// above 12 forces month first. With neither, day first is the default. With both, it stays day
// first and is flagged ambiguous. Cells not written with "/" take no part.
TEST(InstitutionCsv, PaypalDateFormatIsDecidedOverTheWholeFile) {
  struct Case {
    std::vector<std::string> cells;
    std::string preferred;
    bool ambiguous;
  };
  const std::vector<Case> formats = {
      {{"13/01/2024", "03/04/2024"}, "%d/%m/%Y", false},
      {{"01/13/2024", "03/04/2024"}, "%m/%d/%Y", false},
      {{"01/02/2024", " 3/4/2024 "}, "%d/%m/%Y", false},
      {{"13/01/2024", "01/13/2024"}, "%d/%m/%Y", true},
      {{"2024-01-13", "13-01-2024", ""}, "%d/%m/%Y", false},
  };
  for (const auto& c : formats) {
    const auto got = detail::detect_paypal_date_format(c.cells);
    EXPECT_EQ(got.preferred, c.preferred) << c.cells[0] << " " << c.cells[1];
    EXPECT_EQ(got.ambiguous, c.ambiguous) << c.cells[0] << " " << c.cells[1];
  }

  struct DateCase {
    std::string cell;
    std::string preferred;
    std::string date;
  };
  // `paypal_parse_date` tries the preferred slash order and falls back to the other when that
  // fails. Dash dates are day first whatever is preferred, ISO dates may use single digits, other
  // text goes to `parse_date`, and blank gives an empty date.
  const std::vector<DateCase> dates = {
      {"03/04/2024", "%d/%m/%Y", "2024-04-03"},
      {"03/04/2024", "%m/%d/%Y", "2024-03-04"},
      {"01/13/2024", "%d/%m/%Y", "2024-01-13"},  // falls through to month first
      {"13/01/2024", "%m/%d/%Y", "2024-01-13"},
      {" 2024-1-5 ", "%d/%m/%Y", "2024-01-05"},
      {"05-01-2024", "%m/%d/%Y", "2024-01-05"},
      {"Jan 5, 2024", "%d/%m/%Y", "2024-01-05"},  // left to parse_date
      {"  ", "%d/%m/%Y", ""},
  };
  for (const auto& c : dates) {
    EXPECT_EQ(detail::paypal_parse_date(c.cell, c.preferred), c.date) << c.cell;
  }
  // 31/02 fails day first (February 31) and month first (month 31), so no fallback applies and it
  // throws.
  EXPECT_THROW(detail::paypal_parse_date("31/02/2024", "%d/%m/%Y"), ValueError);
}

// With both orders present, one note is appended before the first row reaches the sink. It names
// the file only, not its directory.
TEST(InstitutionCsv, PaypalAmbiguityNoteIsWrittenOnceBeforeTheRows) {
  const fs::path path = kDir / "paypal_ambiguous.csv";
  Json notes = Json::array();
  size_t notes_at_first_row = 0;
  std::vector<Transaction> txs;
  load_paypal(path, &notes, [&](Transaction&& t) {
    // Records the note count at the moment the first transaction arrives, proving the note came
    // first.
    if (txs.empty()) notes_at_first_row = notes.size();
    txs.push_back(std::move(t));
  });
  EXPECT_EQ(notes_at_first_row, 1u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["file"], "paypal_ambiguous.csv");
  EXPECT_EQ(notes[0]["message"],
            "PayPal date format ambiguous (rows with both day > 12 and month > 12 detected) "
            "\u2014 defaulted to DD/MM/YYYY. Verify month assignments in the dashboard.");
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0].date, "2024-01-13");
  EXPECT_EQ(txs[1].date, "2024-01-13");

  // The same ambiguous file loads fully when no notes array is given, and an unambiguous file adds
  // no note.
  EXPECT_EQ(collect(paypal_without_notes(), path).size(), 2u);
  Json quiet = Json::array();
  load_paypal(kDir / "paypal_download.csv", &quiet, [](Transaction&&) {});
  EXPECT_TRUE(quiet.empty());
}

// Only a three-letter upper-case code after a space is split off, and commas are read as thousands
// separators. A lowercase code is not split, and the number before it is still read. A code joined
// to the digits, as in "9.99USD", gives 0 and no code.
TEST(InstitutionCsv, WiseSplitsTheCurrencyCode) {
  struct Case {
    std::string text;
    double amount;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"1,234.56 USD", 1234.56, "USD"},
      {" -12.00 EUR ", -12.0, "EUR"},
      {"12.00", 12.0, ""},
      {"CAD", 0.0, "CAD"},
      {"", 0.0, ""},
      {"5 usd", 5.0, ""},
      {"7.5 ILS", 7.5, "ILS"},
      {"9.99USD", 0.0, ""},
  };
  for (const auto& c : cases) {
    const auto [amount, code] = detail::wise_split_currency(c.text);
    EXPECT_DOUBLE_EQ(amount, c.amount) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
  }
}

// Each call makes a fresh directory under gtest's temp dir, so same-named files never collide, and
// callers remove the parent when done. `mkdtemp` rewrites the trailing "XXXXXX" in place, which is
// why the pattern is a mutable string. Binary mode writes the text byte for byte.
fs::path write_temp(const std::string& name, const std::string& content) {
  std::string pattern = (fs::path(::testing::TempDir()) / "inst_XXXXXX").string();
  const fs::path dir(::mkdtemp(pattern.data()));
  std::ofstream(dir / name, std::ios::binary) << content;
  return dir / name;
}

// `read_date_before_time` strips a trailing time of day and hands the date part to the given
// parser. The cases show a space or "T" separator, optional seconds and fraction, and a trailing
// "Z" are accepted.
TEST(InstitutionCsv, DateWithATimeOfDayReadsByItsDatePart) {
  struct Case {
    std::string cell;
    std::string date;
  };
  const std::vector<Case> dates = {
      {"2021-02-03 13:12", "2021-02-03"},
      {"2021-02-03T13:12:09.123Z", "2021-02-03"},
      {" 2021-02-03  13:12:09 ", "2021-02-03"},
      {"2021-02-03T13:12Z", "2021-02-03"},
      {"03/02/2021 9:05", "2021-03-02"},
      {"Feb 3, 2021 13:12", "2021-02-03"},
      {"2021-02-03", "2021-02-03"},
  };
  for (const auto& c : dates) {
    EXPECT_EQ(detail::read_date_before_time(c.cell, parse_date), c.date) << c.cell;
  }
  // What is not a date and a time fails on the whole cell.
  struct Failure {
    std::string cell;
    std::string message;
  };
  // An hour without minutes, a UTC offset, a time glued to the date, or a time alone is rejected.
  // The error quotes the whole cell, not just the date part.
  const std::vector<Failure> failures = {
      {"2021/02/03 13:12", "Unrecognized date: '2021/02/03 13:12'"},
      {"2021-02-03 13", "Unrecognized date: '2021-02-03 13'"},
      {"2021-02-03 13:12 +01:00", "Unrecognized date: '2021-02-03 13:12 +01:00'"},
      {"2021-02-0313:12", "Unrecognized date: '2021-02-0313:12'"},
      {"13:12", "Unrecognized date: '13:12'"},
  };
  for (const auto& c : failures) {
    try {
      detail::read_date_before_time(c.cell, parse_date);
      ADD_FAILURE() << c.cell << " parsed";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// One Wise loader reads every layout below. Dash dates are day first, slash dates month first, and
// a trailing time is dropped.
TEST(InstitutionCsv, WiseReadsTheDateLayoutsOfItsExports) {
  struct Case {
    std::string cell;
    std::string date;
  };
  const std::vector<Case> cases = {
      {"24-08-2020", "2020-08-24"},
      {"03-04-2020", "2020-04-03"},  // day first with "-"
      {"2020-08-24", "2020-08-24"},
      {"03/04/2020", "2020-03-04"},  // month first with "/", as before
      {"24/08/2020", "2020-08-24"},
      {"Aug 24, 2020", "2020-08-24"},
      {"24-08-2020 10:11:12.345", "2020-08-24"},
      {"2020-08-24T10:11:12Z", "2020-08-24"},
  };
  // Each date cell is quoted, so the month-name form "Aug 24, 2020" keeps its comma inside one
  // field.
  std::string content = "Created on,Status,Amount,Description\n";
  for (const auto& c : cases) content += "\"" + c.cell + "\",COMPLETED,1.00,Shop\n";
  const fs::path path = write_temp("wise.csv", content);
  const auto txs = collect(load_wise_csv, path);
  ASSERT_EQ(txs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(txs[i].date, cases[i].date) << cases[i].cell;

  // The second file uses a "Date" header. Its first row loads, then the dotted date fails, so
  // exactly one row must reach the sink before the throw.
  const fs::path bad = write_temp("wise.csv", "Date,Amount\n24-08-2020,1.00\n24.08.2020,2.00\n");
  std::vector<Transaction> before;
  try {
    load_wise_csv(bad, [&](Transaction&& t) { before.push_back(std::move(t)); });
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Unrecognized date: '24.08.2020'");
  }
  EXPECT_EQ(before.size(), 1u);
  fs::remove_all(path.parent_path());
  fs::remove_all(bad.parent_path());
}

// A bad row ends the load after the rows before it have reached the sink. A text the CSV reader
// rejects fails before any row is emitted.
TEST(InstitutionCsv, FailuresEndTheFileAfterTheRowsBeforeThem) {
  struct Case {
    std::string name;
    std::string content;
    Loader loader;
    size_t rows_before;
    std::string message;
  };
  // Long enough to be read in pieces on several threads.
  const auto many = [](const char* line, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += line;
    return text;
  };
  const std::vector<Case> cases = {
      {"chase.csv",
       "Transaction Date,Description,Amount\n01/02/2024,A SHOP,-1.00\n01/03/2024,B SHOP,-2.00\n"
       "2024/01/04,C SHOP,-3.00\n01/05/2024,D SHOP,-4.00\n",
       load_chase_csv, 2, "Unrecognized date: '2024/01/04'"},
      {"bmo.csv",
       "First Bank Card,Date Posted,Transaction Amount,Description\n'1,20240102,-1.00,A\n"
       "'1,,-2.00,B\n",
       load_bmo, 1, "Unrecognized date: ''"},
      // A text the reader rejects fails before any row, even rows ahead of the bad quote.
      {"amex.csv",
       "Statement for J DOE\nDate,Description,Amount\n01/02/2024,SHOP,5.00\n"
       "01/03/2024,\"OPEN,5.00\n",
       load_amex_csv, 0, "CSV text ends inside a quoted field opened on line 4"},
      // No line holds the markers: the first line is taken as the header and the first row
      // has no date.
      {"eq.csv", "Posted,Details,Withdrawn\n2024-01-02,X,1.00\n", load_eqbank_csv, 0,
       "Unrecognized date: ''"},
      {"long-chase.csv",
       "Transaction Date,Description,Amount\n" + many("01/02/2024,\"A SHOP\",-1.00\n", 7000) +
           "2024/01/04,C SHOP,-3.00\n" + many("01/05/2024,D SHOP,-4.00\n", 3000),
       load_chase_csv, 7000, "Unrecognized date: '2024/01/04'"},
      {"long-bmo.csv",
       "First Bank Card,Date Posted,Transaction Amount,Description\n" +
           many("'1,20240102,-1.00,A\n", 10000) + "'1,20240102,-1.00,\"OPEN\n" +
           many("'1,20240102,-1.00,A\n", 10),
       load_bmo, 0, "CSV text ends inside a quoted field opened on line 10002"},
  };
  for (const auto& c : cases) {
    const fs::path path = write_temp(c.name, c.content);
    std::vector<Transaction> got;
    try {
      c.loader(path, [&](Transaction&& t) { got.push_back(std::move(t)); });
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      // Catching `Error` receives both the date errors and the CSV reader errors in these cases.
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_EQ(got.size(), c.rows_before) << c.name;
    fs::remove_all(path.parent_path());
  }
  EXPECT_THROW(collect(load_venmo_csv, kDir / "no-such-file.csv"), FileNotFoundError);
}

// The Chase file's signs are flipped, so -12.345 becomes 12.35. Each value is rounded from its
// double, giving 0.125 as 0.12, 2.675 as 2.67 and 1.005 as 1.00. The id hashes the unrounded
// amount in `amounts[i].first`. Here the account is "Chase Checking", while chase_card.csv gives
// "Chase Card".
TEST(InstitutionCsv, AmountsAreRoundedToCents) {
  const fs::path path = write_temp("chase.csv",
                                   "Transaction Date,Description,Amount\n"
                                   "01/02/2024,A,-12.345\n01/02/2024,B,-0.125\n"
                                   "01/02/2024,C,-2.675\n01/02/2024,D,-1.005\n"
                                   "01/02/2024,E,0.115\n01/02/2024,F,-1234567.891\n"
                                   "01/02/2024,G,-19.99\n");
  const std::vector<std::pair<double, double>> amounts = {
      {12.345, 12.35},           {0.125, 0.12},  {2.675, 2.67}, {1.005, 1.00}, {-0.115, -0.12},
      {1234567.891, 1234567.89}, {19.99, 19.99},
  };
  const auto txs = collect(load_chase_csv, path);
  ASSERT_EQ(txs.size(), amounts.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    // Exact `EXPECT_EQ` on doubles: the rounded amount must equal the two-decimal literal bit for
    // bit, not merely be close to it.
    EXPECT_EQ(txs[i].amount, amounts[i].second) << txs[i].vendor_raw;
    EXPECT_EQ(txs[i].id, Transaction::make_id("chase", "Chase Checking", "2024-01-02",
                                              amounts[i].first, txs[i].vendor_raw));
  }
  fs::remove_all(path.parent_path());
}

// Every loader must finish without throwing and emit nothing when the file has no bytes at all,
// not even a header.
TEST(InstitutionCsv, EmptyFilesYieldNothing) {
  const std::vector<Loader> loaders = {
      load_bmo,        paypal_without_notes(), load_amazon,
      load_instacart,  load_eqbank_csv,        load_capitalone_csv,
      load_stripe_csv, load_amex_csv,          load_wealthsimple_cash_csv,
      load_chase_csv,  load_rbc_csv,           load_venmo_csv,
      load_wise_csv};
  const fs::path path = write_temp("empty.csv", "");
  for (const auto& loader : loaders) EXPECT_TRUE(collect(loader, path).empty());
  fs::remove_all(path.parent_path());
}

}  // namespace
}  // namespace dkt
