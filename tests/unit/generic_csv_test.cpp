/*
 * Tests the generic CSV loader from its smallest pieces up to the whole month program. Delimiter
 * sniffing, date and amount cell shapes, balance and total row filtering, institution and kind
 * guessing, and column picking are each checked through the detail functions with tables of cases.
 * The loader tests read fixture and temporary files through the load helper and compare dates,
 * signed amounts, descriptions, accounts, ids and the raw row. A fallback test then drives process
 * with stubbed dependencies, and a fixture class runs the built program against a seeded temporary
 * data folder and reads back the processed month JSON.
 */
#include "processing/loaders/generic_csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

#include "processing/errors.hpp"
#include "processing/loaders/csv_dialect.hpp"
#include "processing/loaders/csv_frame.hpp"
#include "processing/month/process_month.hpp"
#include "processing/records/dates.hpp"
#include "processing/records/quoted.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/storage/text_files.hpp"
#include "support/run_program.hpp"

namespace dkt {
namespace {

// Fixture files sit in a generic_csv folder under the path the build supplies as DKT_FIXTURES.
const fs::path kFixtures = fs::path(DKT_FIXTURES) / "generic_csv";

using test::write_file;

// Runs the loader with a sink that moves each transaction into a vector, so tests see rows in the
// order the sink received them; any exception from the loader passes straight through to the
// calling test.
std::vector<Transaction> load(const fs::path& path) {
  std::vector<Transaction> rows;
  load_generic_csv(path, [&](Transaction&& t) { rows.push_back(std::move(t)); });
  return rows;
}

// The expected delimiter is the one whose count stays the same on every line. In the first case
// each line has two tabs, while the comma count runs 0, 2, 0, 1, so tab wins even though commas
// are plentiful.
TEST(GenericCsvDialect, PicksTheDelimiterThatKeepsTheColumnsSteady) {
  struct Case {
    std::string name;
    std::string text;
    char delimiter;
  };
  // Delimiters inside quotes do not count toward the steadiness check, and a quoted cell may span
  // a line break. The last two cases show that a header with no delimiter, or no text at all,
  // yields a comma.
  const std::vector<Case> cases = {
      {"tab file whose descriptions hold commas",
       "Date\tDescription\tAmount\n2024-03-01\tSmith, Jones, and Co\t-12.00\n"
       "2024-03-02\tCafe\t-3.50\n2024-03-03\tBooks, Maps\t-8.00\n",
       '\t'},
      {"bar file whose descriptions hold commas",
       "Date|Description|Amount\n2024-03-01|Smith, Jones|-12.00\n2024-03-02|A, B, C|-3.50\n", '|'},
      {"semicolon file with decimal commas",
       "Date;Details;Money Out;Money In\n2024-03-05;Grocery;20,00;\n2024-03-06;Refund;;20,00\n"
       "2024-03-07;Books;15,25;\n",
       ';'},
      {"comma file with semicolons and commas inside quotes",
       "Date,\"Payee; Name\",Amount\n2024-03-01,\"A; B\",-1.00\n2024-03-02,\"C; D, E\",-2.00\n",
       ','},
      {"quoted tab-file cells holding commas and a line break",
       "\"Date\"\t\"Description\"\t\"Amount\"\n\"2024-03-01\"\t\"Smith, Jones\nLtd, "
       "X\"\t\"1,00\"\n",
       '\t'},
      {"comma file with a decimal-comma amount in quotes",
       "Date,Description,Amount\n2024-03-01,Cafe,\"3,50\"\n2024-03-02,Bar,\"4,00\"\n", ','},
      {"header without any delimiter falls back to comma", "just one heading\nx;y;z\n", ','},
      {"empty text falls back to comma", "", ','},
  };
  for (const auto& c : cases) {
    // The case name is streamed into the failure message so a failing row of the table can be
    // identified.
    EXPECT_EQ(detail::sniff_csv_dialect(c.text).delimiter, c.delimiter) << c.name;
  }
}

// The header plus 19 semicolon rows make exactly twenty lines. The 100 comma rows after them are
// outside the sample, so semicolon holds even though those rows outnumber it five to one.
TEST(GenericCsvDialect, LooksOnlyAtTheFirstTwentyLines) {
  std::string text = "Date;Description;Amount\n";
  for (int i = 0; i < 19; ++i) text += "2024-03-01;Cafe;-3,50\n";
  // Past the sample every row would argue for commas.
  for (int i = 0; i < 100; ++i) text += "2024-03-01,Cafe,-3.50,x\n";
  EXPECT_EQ(detail::sniff_csv_dialect(text).delimiter, ';');
}

// A cell passes when it is an ISO date with an optional time and zone, a slash date with one- or
// two-digit parts, an eight-digit run, or a date with a month name. Dotted dates, year-month only,
// a missing year, blanks and trailing words fail; surrounding spaces are ignored, as " 2024/3/5 "
// shows.
TEST(GenericCsvCells, DateShapes) {
  struct Case {
    std::string cell;
    bool date;
  };
  const std::vector<Case> cases = {
      {"2024-03-05", true},
      {" 2024/3/5 ", true},
      {"2024-03-05T10:00:00", true},
      {"2024-03-05 10:00", true},
      {"2024-03-05T10:00:00+05:30", true},
      {"2024-03-05T10:00:00Z", true},
      {"03/05/24", true},
      {"20240305", true},
      {"5 March 2024", true},
      {"Mar. 5, 2024", true},
      {"March 5 2024", true},
      {"05.03.2024", false},
      {"2024-03", false},
      {"Mar 5", false},
      {"", false},
      {"   ", false},
      {"12.50", false},
      {"2024-03-05 later", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::looks_like_date(c.cell), c.date) << c.cell;
}

// Empty and all-blank cells pass. Currency symbols or codes on either side, parentheses, a CR
// suffix in either case, a trailing minus, decimal commas and space grouping all pass too. A bare
// sign or symbol, letters glued to digits, an unknown code such as USDX, N/A and a doubled minus
// fail.
TEST(GenericCsvCells, AmountShapes) {
  struct Case {
    std::string cell;
    bool amount;
  };
  const std::vector<Case> cases = {
      {"", true},          {"  ", true},      {"12.50", true},
      {"$1,234.56", true}, {"(50.00)", true}, {"50.00 CR", true},
      {"50.00 cr", true},  {"USD 12", true},  {"1.234,56 EUR", true},
      {"-€3,50", true},    {"+5", true},      {"5-", true},
      {"1 234,56", true},  {"£0.99", true},   {"-", false},
      {"$", false},        {"abc", false},    {"12a", false},
      {"12 USDX", false},  {"N/A", false},    {"--5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::looks_like_amount(c.cell), c.amount) << c.cell;
}

// A phrase must start the description: "Opening Balance" is filtered but "Grocery opening balance"
// is not. "Total" alone or followed by payments or fees is filtered, while "Total Foods Market"
// and "Totally Fresh" stay transactions. A bare "Balance" and an empty description are kept.
TEST(GenericCsvRows, BalanceAndTotalRowsAreNoTransactions) {
  struct Case {
    std::string description;
    bool non_tx;
  };
  const std::vector<Case> cases = {
      {"Opening Balance", true},
      {"  closing balance 2024-03-31", true},
      {"BALANCE BROUGHT FORWARD", true},
      {"Sub-total", true},
      {"Subtotal", true},
      {"Total", true},
      {"total  ", true},
      {"Total payments", true},
      {"Total fees charged this period", true},
      {"Minimum payment due", true},
      {"Total Foods Market", false},
      {"Totally Fresh", false},
      {"Grocery opening balance", false},
      {"Balance", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::is_non_tx_row(c.description), c.non_tx) << c.description;
  }
}

// The guess reads only the head, meaning the lines before the first data row, plus the file name.
// A row starting with a date, including an eight-digit one, ends the head, so a bank named in a
// description never counts. When two names appear, the one earlier in the loader's list wins even
// if the other comes first in the text.
TEST(GenericCsvInstitution, GuessedFromTheHeadAndTheFileName) {
  struct Case {
    std::string name;
    std::string text;
    std::string file_name;
    std::string institution;
    std::string kind;
  };
  // A two-letter abbreviation alone in a file name gives no institution, though the same name
  // still yields a kind. Matches respect word boundaries, so "bmobile rbcx" gives nothing. A
  // hyphen in a file name splits words, letting "my-savings" give savings.
  const std::vector<Case> cases = {
      {"preamble names the bank and the kind",
       "TD Canada Trust\nEveryday Chequing\nDate,Description,Amount\n2024-03-01,Cafe,1.00\n",
       "export.csv", "TD Canada Trust", "chequing"},
      {"bare td in the file name is no bank", "Date,Description,Amount\n2024-03-01,Cafe,1.00\n",
       "td_chequing_export.csv", "", "chequing"},
      {"rows never feed the guess", "Date,Description,Amount\n2024-03-01,PayPal Visa,1.00\n",
       "export.csv", "", ""},
      {"eight-digit dates end the head too", "Date;Payee;Amount\n20240301;Chase Visa;1.00\n",
       "export.csv", "", ""},
      {"earlier list entry wins over earlier position",
       "Bank of America transfer summary from Chase\nDate,Amount\n", "x.csv", "Chase", ""},
      {"optional parts of a phrase", "U.S. Bank statement\n", "x.csv", "U.S. Bank", ""},
      {"phrase without its dots", "us bank\n", "x.csv", "U.S. Bank", ""},
      {"toronto-dominion with a hyphen", "Toronto-Dominion Bank\n", "x.csv", "TD", ""},
      {"word boundaries", "bmobile rbcx\n", "x.csv", "", ""},
      {"kind list order: credit card before visa", "Visa Credit Card\n", "x.csv", "", "credit"},
      {"hyphen in the file name splits words", "Date,Amount\n", "my-savings.csv", "", "savings"},
      {"line of credit", "Line of Credit statement\n", "x.csv", "", "loc"},
  };
  for (const auto& c : cases) {
    // Both the institution and the kind come back empty when nothing matched, and each is checked
    // on its own.
    const auto guess = detail::detect_generic_institution(c.text, c.file_name);
    EXPECT_EQ(guess.institution, c.institution) << c.name;
    EXPECT_EQ(guess.kind, c.kind) << c.name;
  }
}

// Mappings are compared as parsed JSON, so key order in the expected strings does not matter. An
// empty object means the picker found no usable date or amount column: no rows, too few date-like
// cells, or only whole numbers.
TEST(GenericCsvColumns, PicksColumnsFromNamesAndCells) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::vector<detail::GenericRow> rows;
    std::string mapping;
  };
  // In the pair case each row fills only one of Money Out and Money In, so they become debit and
  // credit. Debit and Credit filled on every row are no pair: Debit becomes the amount and the
  // leftover Credit becomes a description.
  const std::vector<Case> cases = {
      {"no rows", {"Date", "Amount"}, {}, "{}"},
      {"one-sided debit and credit cells make a pair",
       {"Date", "Details", "Money Out", "Money In", "Balance"},
       {{"2024-03-05", "A", "20,00", "", "980,00"}, {"2024-03-06", "B", "", "20,00", "1000,00"}},
       R"({"date_col":"Date","debit_col":"Money Out","credit_col":"Money In","desc_cols":["Details"]})"},
      {"filled on both sides is no pair; first money column by score, then cells",
       {"Date", "Debit", "Credit"},
       {{"2024-03-05", "1.00", "0.00"}, {"2024-03-06", "2.00", "0.00"}},
       R"({"date_col":"Date","amount_col":"Debit","desc_cols":["Credit"]})"},
      {"a name with transaction wins over a better score",
       {"Date", "Fee", "Transaction Amount", "Payee"},
       {{"2024-03-05", "0.50", "-4.50", "Cafe"},
        {"2024-03-06", "0.50", "n/a", "Bar"},
        {"2024-03-07", "0.50", "-9.00", "Deli"},
        {"2024-03-08", "0.50", "-2.00", "Shop"}},
       R"({"date_col":"Date","amount_col":"Transaction Amount","desc_cols":["Payee"]})"},
      {"a balance column is never the amount",
       {"Date", "Description", "Change", "Balance"},
       {{"2024-03-05", "Cafe", "-4.50", "995.50"},
        {"2024-03-06", "Pay", "2000.00", "2995.50"},
        {"2024-03-07", "Interest", "", "2995.62"}},
       R"({"date_col":"Date","amount_col":"Change","desc_cols":["Description"]})"},
      {"a dated header name wins over a better-scoring column",
       {"Created", "Posted Date", "Amount"},
       {{"2024-03-05", "2024-03-06", "1.00"},
        {"2024-03-05", "2024-03-06", "1.00"},
        {"2024-03-05", "2024-03-06", "1.00"},
        {"2024-03-05", "pending", "1.00"}},
       R"({"date_col":"Posted Date","amount_col":"Amount","desc_cols":["Created"]})"},
      {"dates below the score",
       {"When", "Amount"},
       {{"2024-03-05", "1.00"}, {"soon", "1.00"}, {"later", "1.00"}},
       "{}"},
      {"whole numbers are no money",
       {"Date", "Ref", "Units"},
       {{"2024-03-05", "1001", "3"}, {"2024-03-06", "1002", "4"}},
       "{}"},
      {"status and account columns are claimed before descriptions",
       {"Date", "Account Number", "Amount", "Status", "Description", "Type"},
       {{"2024-03-05", "1234", "-1.00", "Posted", "Cafe", "POS"}},
       R"({"date_col":"Date","amount_col":"Amount","status_col":"Status",)"
       R"("account_col":"Account Number","desc_cols":["Description","Type"]})"},
      {"without description words the most wordy column describes",
       {"Date", "Amount", "Code", "Text", "Blank"},
       {{"2024-03-05", "-1.00", "A1-77", "Corner Cafe", ""}},
       R"({"date_col":"Date","amount_col":"Amount","desc_cols":["Text"]})"},
      {"nothing left to describe",
       {"Date", "Amount"},
       {{"2024-03-05", "-1.00"}},
       R"({"date_col":"Date","amount_col":"Amount"})"},
  };
  for (const auto& c : cases) {
    // pick_generic_columns takes header names and rows of cells and returns the mapping as Json,
    // or an empty object when no usable mapping is found.
    EXPECT_EQ(detail::pick_generic_columns(c.headers, c.rows), Json::parse(c.mapping)) << c.name;
  }
}

// Expected view of one loaded transaction: its ISO date, the signed amount the loader stores, and
// the description it built.
struct Row {
  std::string date;
  double amount;
  std::string vendor_raw;
};

// Money out is stored positive and money in negative, as the payroll, refund and salary rows show.
// The account comes from the guessed kind or, failing that, from the lower-cased file stem with
// spaces turned to underscores. The mapping used is copied into each record's raw data.
TEST(GenericCsvLoader, ReadsStatementFixtures) {
  struct Case {
    std::string file;
    std::string mapping;  // empty when the file gives nothing
    std::string institution;
    std::string account;
    std::vector<Row> rows;
  };
  // The French fixture shows day-first dates and amounts with decimal commas. Its two 2024-09-05
  // rows differ only in amount, and both are kept.
  const std::vector<Case> cases = {
      {"statement_march.csv",
       R"({"date_col":"Posted Date","amount_col":"Amount","desc_cols":["Payee"]})",
       "TD Canada Trust",
       "chequing",
       {{"2024-03-02", 12.50, "Corner Bakery"},
        {"2024-03-04", 84.10, "City Hydro"},
        {"2024-03-08", -1500.00, "Payroll Deposit ACME"}}},
      {"money_out_in.csv",
       R"({"date_col":"Date","debit_col":"Money Out","credit_col":"Money In","desc_cols":["Details"]})",
       "",
       "money_out_in",
       {{"2024-03-05", 20.00, "Grocery Mart"},
        {"2024-03-06", -20.00, "Refund Grocery Mart"},
        {"2024-03-07", 15.25, "Book Nook"}}},
      // The running balance stays out: withdrawals are expenses, rows without one give nothing.
      {"withdrawals_running_balance.csv",
       R"({"date_col":"Date","amount_col":"Withdrawals","desc_cols":["Description"]})",
       "",
       "withdrawals_running_balance",
       {{"2024-03-02", 4.50, "Coffee Shop"}, {"2024-03-03", 30.00, "Bus Pass"}}},
      {"transaction_amount_balance.csv",
       R"({"date_col":"Date","amount_col":"Transaction Amount","desc_cols":["Description"]})",
       "",
       "transaction_amount_balance",
       {{"2024-03-01", 4.50, "Coffee Shop"},
        {"2024-03-02", -2000.00, "Salary ACME"},
        {"2024-03-03", 61.20, "Market Hall"}}},
      {"status.csv",
       R"({"date_col":"Date","amount_col":"Amount","status_col":"Status"})",
       "",
       "status",
       {{"2024-03-01", 10.00, "Unknown transaction"}}},
      {"balance_rows.csv",
       R"({"date_col":"Date","amount_col":"Amount","desc_cols":["Description"]})",
       "",
       "balance_rows",
       {{"2024-03-02", 45.20, "Total Foods Market"}, {"2024-03-06", 7.00, "#4411 99"}}},
      {"td_chequing_export.csv",
       R"({"date_col":"Date","amount_col":"Amount","desc_cols":["Description"]})",
       "",
       "chequing",
       {{"2024-03-01", 20.00, "TD Bank Savings Visa"}, {"2024-03-02", 8.99, "Pharmacy"}}},
      {"My Export 2024.csv",
       R"({"date_col":"Transaction Date","amount_col":"Amount","desc_cols":["Memo"]})",
       "",
       "my_export_2024",
       {{"2024-03-05", 3.25, "Bus Pass"},
        {"2024-03-06", 14.00, "Cinema"},
        {"2024-03-07", -14.00, "Refund Cinema"}}},
      {"pipe_commas.csv",
       R"({"date_col":"Date","amount_col":"Amount","desc_cols":["Description"]})",
       "",
       "pipe_commas",
       {{"2024-03-01", 120.00, "Smith, Jones & Co"}, {"2024-03-02", 18.40, "Books, Maps, Prints"}}},
      {"dotted_dates.csv", "", "", "", {}},
      // Day-first dates and thousands grouped with no-break spaces, as French banks write them.
      {"releve_septembre.csv",
       R"({"date_col":"Date","amount_col":"Montant","desc_cols":["Libellé"]})",
       "",
       "releve_septembre",
       {{"2024-09-01", 4.50, "Boulangerie Martin"},
        {"2024-09-02", 1200.00, "Loyer septembre"},
        {"2024-09-05", 1034.20, "Meubles Maison"},
        {"2024-09-05", 2026.41, "Meubles Maison"},
        {"2024-09-13", -2026.41, "Salaire ACME"},
        {"2024-09-30", 18.90, "Pharmacie du Centre"}}},
  };
  // A case with no expected rows never enters the inner loop, so its empty mapping string is never
  // parsed as JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto rows = load(kFixtures / c.file);
    // ASSERT ends this case when the count is wrong, so the indexed checks below never read past
    // either vector.
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Transaction& t = rows[i];
      EXPECT_EQ(t.date, c.rows[i].date);
      // EXPECT_DOUBLE_EQ allows a few units in the last place, which absorbs rounding from parsing
      // texts such as "84.10".
      EXPECT_DOUBLE_EQ(t.amount, c.rows[i].amount);
      EXPECT_EQ(t.vendor_raw, c.rows[i].vendor_raw);
      EXPECT_EQ(t.portal, "generic");
      EXPECT_EQ(t.account, c.account);
      EXPECT_EQ(t.institution_name, c.institution);
      // source_file holds the bare file name, not the fixture path passed to load.
      EXPECT_EQ(t.source_file, c.file);
      EXPECT_EQ(t.raw.at("_generic_mapping"), Json::parse(c.mapping));
    }
  }
}

// balance_rows.csv keeps only two of its rows: the opening, closing and total rows are filtered
// out.
TEST(GenericCsvLoader, RecordCarriesItsRowAndAStableId) {
  const auto rows = load(kFixtures / "balance_rows.csv");
  ASSERT_EQ(rows.size(), 2u);
  const Transaction& t = rows[0];
  // Money out of a signed column is negated before rounding; the id hashes that value.
  EXPECT_EQ(t.id, Transaction::make_id("generic", "balance_rows", "2024-03-02", 45.20,
                                       "Total Foods Market"));
  // The vendor key is the description in lower case; "#4411 99" in the second row normalises to
  // nothing and falls back to "unknown".
  EXPECT_EQ(t.vendor_key, "total foods market");
  // original_row keeps every cell as the text it had in the file, with its minus sign, keyed by
  // header name.
  EXPECT_EQ(t.raw.at("original_row"),
            Json::parse(R"({"Date":"2024-03-02","Description":"Total Foods Market",)"
                        R"("Amount":"-45.20"})"));
  EXPECT_EQ(t.category, "Uncategorized");
  EXPECT_EQ(t.account_last4, "");
  // A description that normalises to nothing still has a key.
  EXPECT_EQ(rows[1].vendor_key, "unknown");
}

// A browser saves a second download as "export (1).csv", a file manager a copy as
// "export - Copy.csv": the same statement, so the same account and the same ids. Names that
// only end in digits, or hold a mark not at the end, are other accounts.
TEST(GenericCsvLoader, CopyMarksLeaveTheAccountOfTheFileName) {
  const test::TempDir dir;
  const std::string statement = "Date,Description,Amount\n2024-03-01,Cafe,-4.50\n";
  write_file(dir / "export.csv", statement);
  // The plain file fixes the reference account and id that every copy-marked name must reproduce.
  const auto original = load(dir / "export.csv");
  ASSERT_EQ(original.size(), 1u);
  ASSERT_EQ(original[0].account, "export");
  struct Case {
    std::string file;
    std::string account;
  };
  const std::vector<Case> cases = {
      {"export (1).csv", "export"},
      {"export (12).csv", "export"},
      {"export - Copy.csv", "export"},
      {"export - Copy (2).csv", "export"},
      {"export (1) - Copy.csv", "export"},
      {"EXPORT (3).CSV", "export"},
      {"export1.csv", "export1"},
      {"export 2024.csv", "export_2024"},
      {"export (2024).csv", "export_(2024)"},
      {"export (0).csv", "export_(0)"},
      {"export(1).csv", "export(1)"},
      {"statement(1)x.csv", "statement(1)x"},
      {"export - Copy of March.csv", "export_-_copy_of_march"},
      {"(1).csv", "(1)"},
      {" (1).csv", "_(1)"},
      {"- Copy.csv", "-_copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // All files go into the same directory with identical content, so only the name can change the
    // account.
    write_file(dir / c.file, statement);
    const auto rows = load(dir / c.file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].account, c.account);
    EXPECT_EQ(rows[0].source_file, c.file);
    // Ids match exactly when the account is "export", showing the id depends on the account and
    // not on the file name.
    EXPECT_EQ(rows[0].id == original[0].id, c.account == "export");
  }
}

// Each case is written to the same rows.csv, overwriting the previous one, and amounts are negated
// on load as in the fixtures.
TEST(GenericCsvLoader, RowShapesAgainstTheHeader) {
  const test::TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::vector<Row> rows;
    std::string first_original_row;
  };
  // A repeated header name keeps the later cell. Mapped description columns are joined with " - ",
  // and a repeat of an earlier cell, ignoring case and surrounding spaces, is dropped. When every
  // mapped description is empty, unmapped cells are joined with single spaces instead.
  const std::vector<Case> cases = {
      {"short rows read as empty cells, extra cells dropped",
       "Date,Amount,Description\n2024-03-01,-1.00\n2024-03-02,-2.00,Cafe,extra,more\n",
       {{"2024-03-01", 1.00, "Unknown transaction"}, {"2024-03-02", 2.00, "Cafe"}},
       R"({"Date":"2024-03-01","Amount":"-1.00","Description":""})"},
      {"names are trimmed and a repeated name holds the later cell",
       " Date , Amount ,Memo,Memo\n2024-03-01,-1.00,first,second\n",
       {{"2024-03-01", 1.00, "second"}},
       R"({"Date":"2024-03-01","Amount":"-1.00","Memo":"second"})"},
      {"description columns joined, repeats ignoring case left out",
       "Date,Amount,Payee,Memo,Reference\n2024-03-01,-1.00,Cafe, CAFE ,R-17\n",
       {{"2024-03-01", 1.00, "Cafe - R-17"}},
       R"({"Date":"2024-03-01","Amount":"-1.00","Payee":"Cafe","Memo":" CAFE ","Reference":"R-17"})"},
      {"unmapped cells describe a row whose descriptions are empty",
       "Date,Amount,Payee,Code,Note\n2024-03-01,-1.00,,X1,kept\n",
       {{"2024-03-01", 1.00, "X1 kept"}},
       R"({"Date":"2024-03-01","Amount":"-1.00","Payee":"","Code":"X1","Note":"kept"})"},
      {"rows with a bad or empty date or no amount are skipped, later rows kept",
       "Date,Amount,Payee\n2024/03/01,-1.00,A\n,-2.00,B\n2024-03-03,,C\n2024-03-04,-4.00,D\n"
       "2024-03-05,-5.00,E\n",
       {{"2024-03-04", 4.00, "D"}, {"2024-03-05", 5.00, "E"}},
       R"({"Date":"2024-03-04","Amount":"-4.00","Payee":"D"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "rows.csv";
    write_file(file, c.text);
    const auto rows = load(file);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].date, c.rows[i].date);
      EXPECT_DOUBLE_EQ(rows[i].amount, c.rows[i].amount);
      EXPECT_EQ(rows[i].vendor_raw, c.rows[i].vendor_raw);
    }
    // Only the first kept row's original_row is compared; in the skipping case that is the D row.
    EXPECT_EQ(rows.front().raw.at("original_row"), Json::parse(c.first_original_row));
  }
}

// One reading is chosen for all slash dates in a file, and ISO cells are read as they are. A first
// number above 12 forces day first, and a second number above 12 forces month first. When both
// appear, each row is read on its own, and the ambiguous 01/02 then falls to month first.
TEST(GenericCsvLoader, SlashDateOrderIsDecidedOncePerFile) {
  const test::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> cells;
    std::vector<std::string> dates;
    bool either_way = false;
  };
  // "05/10, 12/10, 02/11, 09/11" read day first gives Oct 5, Oct 12, Nov 2, Nov 9, which rises.
  // Read month first it gives May 10, Dec 10, Feb 11, Sep 11, which does not. So day first is
  // taken with no flag.
  const std::vector<Case> cases = {
      {"a first number above 12 makes every slash date day first",
       {"01/09/2024", " 2/9/2024 ", "2024-09-03", "13/09/2024"},
       {"2024-09-01", "2024-09-02", "2024-09-03", "2024-09-13"}},
      {"a second number above 12 keeps them month first",
       {"09/01/2024", "09/13/2024"},
       {"2024-09-01", "2024-09-13"}},
      {"a file that shows neither stays month first",
       {"01/09/2024", "02/09/2024"},
       {"2024-01-09", "2024-02-09"},
       true},
      {"a file that shows both is read row by row",
       {"13/09/2024", "09/13/2024", "01/02/2024"},
       {"2024-09-13", "2024-09-13", "2024-01-02"}},
      {"only day first puts the rows in rising order",
       {"05/10/2026", "12/10/2026", "02/11/2026", "09/11/2026"},
       {"2026-10-05", "2026-10-12", "2026-11-02", "2026-11-09"}},
      {"only day first puts the rows in falling order",
       {"09/11/2026", "02/11/2026", "12/10/2026", "05/10/2026"},
       {"2026-11-09", "2026-11-02", "2026-10-12", "2026-10-05"}},
      {"only month first puts the rows in order",
       {"10/05/2026", "10/12/2026", "11/02/2026"},
       {"2026-10-05", "2026-10-12", "2026-11-02"}},
      {"neither reading puts the rows in order",
       {"05/10/2026", "02/11/2026", "12/10/2026"},
       {"2026-05-10", "2026-02-11", "2026-12-10"},
       true},
      {"one row", {"05/10/2026"}, {"2026-05-10"}, true},
      {"equal dates", {"05/10/2026", "05/10/2026"}, {"2026-05-10", "2026-05-10"}, true},
      {"days equal to their months read alike",
       {"05/05/2026", "06/06/2026"},
       {"2026-05-05", "2026-06-06"}},
      {"a single day above 12 decides, whatever the order",
       {"02/11/2026", "13/10/2026", "05/10/2026"},
       {"2026-11-02", "2026-10-13", "2026-10-05"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "Date,Amount,Payee\n";
    for (const auto& cell : c.cells) text += cell + ",-1.00,Cafe\n";
    write_file(dir / "dates.csv", text);
    std::vector<std::string> dates;
    for (const auto& t : load(dir / "dates.csv")) {
      dates.push_back(t.date);
      // The flag is the same on every row of a file, since the order is decided once for the whole
      // file.
      EXPECT_EQ(t.dates_either_way, c.either_way);
    }
    EXPECT_EQ(dates, c.dates);
  }
}

// A long file's date order is judged across the pieces it is read in: a row out of place far
// from the first piece still counts.
TEST(GenericCsvLoader, SlashDateOrderSpansTheWholeFile) {
  const test::TempDir dir;
  std::vector<std::string> cells;
  for (int year = 2000; year < 2030; ++year)
    for (int month = 1; month <= 12; ++month)
      for (int day = 1; day <= 12; ++day) {
        char cell[16];
        std::snprintf(cell, sizeof cell, "%02d/%02d/%d", day, month, year);
        cells.push_back(cell);
      }
  auto file = [&](const std::vector<std::string>& in_order) {
    std::string text = "Date,Amount,Payee\n";
    for (const auto& cell : in_order) text += cell + ",-1.00,Cafe\n";
    // The text must exceed two pieces, so the later swap lands outside the first piece the loader
    // reads.
    ASSERT_GT(text.size(), 2 * detail::kRowPieceBytes);
    write_file(dir / "long.csv", text);
  };
  file(cells);
  std::vector<Transaction> rows = load(dir / "long.csv");
  ASSERT_EQ(rows.size(), cells.size());
  EXPECT_EQ(rows.back().date, "2029-12-12");
  EXPECT_FALSE(rows.back().dates_either_way);

  // Swapping 03/12/2029 to the end breaks the rise under both readings. The file then falls back
  // to month first with the flag set, turning the last cell into 2029-03-12.
  std::swap(cells[cells.size() - 10], cells[cells.size() - 1]);
  file(cells);
  rows = load(dir / "long.csv");
  EXPECT_EQ(rows.back().date, "2029-03-12");
  EXPECT_TRUE(rows.back().dates_either_way);
}

// Payee is empty, so the description falls back to cells A to D joined by spaces. That gives é, 50
// x, a space, 50 x, a space and 17 x: 120 characters counted as characters, although é takes two
// bytes in UTF-8.
TEST(GenericCsvLoader, LongFallbackDescriptionIsCutTo120Characters) {
  const test::TempDir dir;
  const std::string word(50, 'x');
  write_file(dir / "long.csv", "Date,Amount,Payee,A,B,C,D\n2024-03-01,-1.00,,é" + word + "," +
                                   word + "," + word + "," + word + "\n");
  const auto rows = load(dir / "long.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].vendor_raw, "é" + word + " " + word + " " + std::string(17, 'x'));
}

// Garbage must end quickly with no rows or a clear error, never a crash.
TEST(GenericCsvLoader, GarbageGivesNoRows) {
  const test::TempDir dir;
  // A fixed seed makes the random bytes the same on every run. Quote characters are removed so the
  // bytes cannot open a quoted field, which would raise instead of yielding nothing.
  std::mt19937 rng(7);
  std::string binary(64 * 1024, '\0');
  for (char& b : binary) b = static_cast<char>(rng() & 0xff);
  binary.erase(std::remove(binary.begin(), binary.end(), '"'), binary.end());

  std::string wide;
  // 10,000 header names over 30 rows of whole numbers from 0 to 96 give no date-like or money
  // column, so the picker finds nothing to map.
  for (int c = 0; c < 10000; ++c) wide += (c ? ",c" : "c") + std::to_string(c);
  wide += "\n";
  for (int r = 0; r < 30; ++r) {
    for (int c = 0; c < 10000; ++c) wide += (c ? ",v" : "v") + std::to_string(r * c % 97);
    wide += "\n";
  }

  std::string long_line;
  long_line.reserve(50u << 20);
  while (long_line.size() < (50u << 20)) long_line += "date;2024-03-01,12.50|garbage text\t";

  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"binary bytes", binary},
      {"one column", "Date\n2024-03-01\n2024-03-02\n"},
      {"only white space", " \n\t\n  \n"},
      {"header only", "Date,Description,Amount\n"},
      {"10,000 columns", wide},
      {"a 50 MB single line", long_line},
      {"a 50 MB line of commas", std::string(50u << 20, ',')},
      {"a 50 MB line inside an open quote", "\"" + long_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "garbage.csv", c.content);
    EXPECT_TRUE(load(dir / "garbage.csv").empty());
  }
}

TEST(GenericCsvLoader, UnreadableTextRaisesWithAClearMessage) {
  const test::TempDir dir;
  // A 20 MiB cell that opens a quote in the first data row and never closes it must raise
  // ValueError, whose message mentions the quoted field.
  std::string open_quote = "Date,Description,Amount\n2024-03-01,\"";
  open_quote += std::string(20u << 20, 'x');
  write_file(dir / "open_quote.csv", open_quote);
  try {
    load(dir / "open_quote.csv");
    // Reached only if load returns normally, which fails the test.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("quoted field"), std::string::npos) << e.what();
  }
  // A file that does not exist must raise an Error rather than return no rows.
  EXPECT_THROW(load(dir / "missing.csv"), Error);
}

TEST(GenericCsvLoader, ManyColumnsAndLongCellsStillRead) {
  const test::TempDir dir;
  // 3 named columns plus 10,000 extras give 10,003 header names, and every data row fills all of
  // them.
  std::string text = "Date,Amount,Description";
  for (int c = 0; c < 10000; ++c) text += ",extra" + std::to_string(c);
  text += "\n";
  const std::string cell(256u << 10, 'y');
  for (int r = 0; r < 30; ++r) {
    // Days cycle from 1 to 28 and are zero-padded below 10, so every row has a valid ISO date.
    const int day = r % 28 + 1;
    text +=
        "2024-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ",-1.00,Cafe " + cell;
    for (int c = 0; c < 10000; ++c) text += ",z";
    text += "\n";
  }
  write_file(dir / "wide.csv", text);
  const auto rows = load(dir / "wide.csv");
  ASSERT_EQ(rows.size(), 30u);
  // original_row keeps every one of the 10,003 cells.
  EXPECT_EQ(rows[0].raw.at("original_row").size(), 10003u);
  // "Cafe " plus the 256 KiB cell is a mapped description, so it is not cut to 120 characters the
  // way a fallback description is.
  EXPECT_EQ(rows[0].vendor_raw.size(), 5 + cell.size());
}

// Long tables are turned into transactions in blocks on several threads: every row must come
// once, in the file's order, with the rows it skips left out.
TEST(GenericCsvLoader, LongFileKeepsItsOrder) {
  const test::TempDir dir;
  std::string text = "Date,Description,Amount\n";
  std::vector<std::string> expected;
  // Every row with r % 7 == 3 gets an empty amount and must be skipped, and its shop name is left
  // out of the expected list. Days run from 10 to 27, so every date has two digits.
  for (int r = 0; r < 5000; ++r) {
    const std::string shop = "Shop " + std::to_string(r);
    const bool skipped = r % 7 == 3;
    text += "2024-03-" + std::to_string(r % 18 + 10) + "," + shop + "," +
            (skipped ? "" : std::to_string(r + 1) + ".25") + "\n";
    if (!skipped) expected.push_back(shop);
  }
  write_file(dir / "long.csv", text);
  std::vector<std::string> got;
  for (const Transaction& tx : load(dir / "long.csv")) got.push_back(tx.vendor_raw);
  EXPECT_EQ(got, expected);
}

// The pipeline retries a failing institution CSV with this loader: rows the first loader
// gave before it failed stay, the recovered rows join them.
TEST(GenericCsvFallback, RecoversRowsAfterAnInstitutionLoaderFailsAtRowFifty) {
  const test::TempDir data;
  // The data folder is seeded and registered before process runs, because the month JSON is
  // written under it.
  test::seed_data_folder(data.path());
  init_data_paths(data.path());
  const fs::path file = kFixtures / "chase_export.csv";
  PipelineDeps deps;
  // Detection always names the institution portal, so the stubbed loader below runs first and the
  // generic loader only as a fallback.
  deps.detect = [](const fs::path&) { return std::string("chase"); };
  // Stands in for an institution loader that lets the date parser end the file.
  deps.load = [](const fs::path& path, const Json&, Json*, const Sink& sink) {
    std::istringstream lines(read_text_smart(path));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      // parse_date throws on the first cell it cannot read. The fixture's 50th row, 2024/03/22,
      // does so after 49 rows have already reached the sink.
      const std::string date = parse_date(line.substr(0, line.find(',')));
      Transaction t;
      t.date = date;
      t.vendor_raw = t.vendor_key = line;
      t.amount = 1.0;
      t.portal = "chase";
      // The id uses an empty account, so these records cannot share ids with the generic records,
      // whose account is taken from the file.
      t.id = Transaction::make_id("chase", "", date, 1.0, line);
      sink(std::move(t));
    }
  };
  // The real generic loader is wired in, so the recovered rows come from the same fixture through
  // the code tested above.
  deps.generic_csv = load_generic_csv;
  // Categorisation returns an empty object and today is fixed, so the output does not depend on
  // any outside service or on the clock.
  deps.categorize = [](const std::vector<Transaction>&, const Json&) { return Json::object(); };
  deps.today = [] { return std::string("2026-12-15"); };

  std::ostringstream out;
  // Month 2024-03, no second option, one input file, and the log written to out so the fallback
  // line can be searched.
  const auto outcome = process("2024-03", std::nullopt, {file}, deps, out);

  EXPECT_EQ(outcome.touched_months, std::vector<std::string>{"2024-03"});
  EXPECT_EQ(outcome.skipped_files, Json::array());
  EXPECT_EQ(outcome.notes,
            Json::parse(R"([{"file":"chase_export.csv",)"
                        R"("message":"chase parser failed; fell back to generic: 60 txs."}])"));
  EXPECT_NE(out.str().find("[fallback] chase_export.csv — chase failed (Unrecognized date: "
                           "'2024/03/22'); generic recovered 60 txs\n"),
            std::string::npos)
      << out.str();
  const Json doc = load_json(data / "processed/2024-03.json");
  size_t chase = 0, generic = 0;
  for (const auto& t : doc.at("transactions")) {
    (t.at("portal") == "chase" ? chase : generic) += 1;
  }
  EXPECT_EQ(chase, 49u);
  EXPECT_EQ(generic, 60u);
}

// Golden runs of the month program with the real detection and loaders.
class GenericCsvProgram : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary data folder, seeded before the program runs.
  void SetUp() override { test::seed_data_folder(data.path()); }
  // Prepends the program binary and runs it with the data folder in the environment and the API
  // key variable blank. It expects exit status 0 and parses the last line of standard output as
  // the result JSON.
  Json run(std::vector<std::string> args) {
    args.insert(args.begin(), test::bin("dkt-process_month"));
    last = test::run_program(args,
                             {{"DKT_DATA_DIR", data.path().string()}, {"ANTHROPIC_API_KEY", ""}});
    EXPECT_EQ(last.status, 0) << last.err;
    return Json::parse(test::last_line(last.out));
  }
  // Lists the portal of every transaction in the processed month file, in stored order.
  std::vector<std::string> portals(const std::string& month) const {
    std::vector<std::string> out;
    const Json doc = load_json(data / ("processed/" + month + ".json"));
    for (const auto& t : doc.at("transactions")) out.push_back(t.at("portal"));
    return out;
  }
  test::TempDir data;
  // The most recent run, kept so tests can search its full output.
  test::ProgramRun last;
};

TEST_F(GenericCsvProgram, InstitutionLoaderFailingAtRowFiftyFallsBackToGeneric) {
  // The chase loader rejects the 50th row's date "2024/03/22" after 49 rows.
  const Json result = run({"--input-file", (kFixtures / "chase_export.csv").string()});
  // The whole result object is compared, including a null error and empty skipped files.
  EXPECT_EQ(result, Json::parse(R"({"ok": true, "touched_months": ["2024-03"], )"
                                R"("skipped_files": [], "notes": [{"file": "chase_export.csv", )"
                                R"("message": "chase parser failed; fell back to generic: 60 )"
                                R"(txs."}], "error": null})"));
  EXPECT_NE(last.out.find("[fallback] chase_export.csv — chase failed (Unrecognized date: "
                          "'2024/03/22'); generic recovered 60 txs\n"),
            std::string::npos)
      << last.out;
  const auto rows = portals("2024-03");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "chase"), 49);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "generic"), 60);
  EXPECT_EQ(rows.size(), 109u);
}

TEST_F(GenericCsvProgram, GenericFilesGetTheirNotesAndBadOnesAClearReason) {
  // Four inputs: a good fixture, a fixture that yields no rows, an open-quote file and random
  // bytes. Each takes a different path through detection and loading.
  const fs::path in = data / "in";
  fs::create_directories(in);
  fs::copy_file(kFixtures / "statement_march.csv", in / "statement_march.csv");
  fs::copy_file(kFixtures / "dotted_dates.csv", in / "dotted_dates.csv");
  test::write_file(in / "open_quote.csv", "Date,Description,Amount\n2024-03-01,\"Cafe,-1.00\n");
  std::mt19937 rng(11);
  // A fixed seed keeps the bytes the same on every run. Unlike the garbage test, quotes are left
  // in here, and the file is skipped as no known format.
  std::string binary(16 * 1024, '\0');
  for (char& b : binary) b = static_cast<char>(rng() & 0xff);
  test::write_file(in / "binary.csv", binary);

  const Json result = run({"2024-03", "--input-dir", in.string()});
  EXPECT_EQ(result.at("touched_months"), Json::parse(R"(["2024-03"])"));
  // The expected arrays list entries in file-name order, with binary before open_quote and
  // dotted_dates before statement_march.
  EXPECT_EQ(result.at("skipped_files"),
            Json::parse(R"([{"file": "binary.csv", "reason": "not a recognised statement format"},)"
                        R"({"file": "open_quote.csv", "reason": "CSV text ends inside a quoted )"
                        R"(field opened on line 2"}])"));
  EXPECT_EQ(
      result.at("notes"),
      Json::parse(R"([{"file": "dotted_dates.csv", "message": "Recognized as generic_csv )"
                  R"(but no transactions were extracted. The file may be empty, a different )"
                  R"(export type, or in a format the parser doesn't handle."},)"
                  R"({"file": "statement_march.csv", "message": "statement_march.csv parsed )"
                  R"(generically (3 transaction(s)). Columns were auto-detected and we )"
                  R"(assumed bank-standard sign conventions. Please spot-check a few rows on )"
                  R"(the dashboard — if signs are inverted or descriptions look wrong, the )"
                  R"(column mapping needs adjustment."}])"));
  // Only statement_march.csv contributes rows, all three marked generic.
  EXPECT_EQ(portals("2024-03"), (std::vector<std::string>{"generic", "generic", "generic"}));
}

}  // namespace
}  // namespace dkt
