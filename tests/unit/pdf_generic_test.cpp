/*
 * Checks the generic PDF statement loader at three levels: reading one date against a given
 * statement year, finding the statement year in page text, and loading whole statements built for
 * the tests. The statement builders lay text out in columns with grid_line. load writes those
 * pages into a PDF in a temporary folder and collects every Transaction the loader passes to its
 * sink. The load tests then check which lines become rows, which column gives the amount, how the
 * sign is read, how the account is named, and how slash dates that read both ways are settled.
 */
#include <gtest/gtest.h>

#include "processing/loaders/generic_pdf.hpp"
#include "tests/unit/support/expect_rows.hpp"
#include "tests/unit/support/pdf_fixture.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace dkt {
namespace {

using test_support::Cell;
using test_support::expect_rows;
using test_support::Expected;
using test_support::grid_line;
using test_support::PdfPage;

// Tests that expect the fallback year use the current local year, so they follow the clock rather
// than a fixed number.
int this_year() {
  return std::stoi(today_local().substr(0, 4));
}

TEST(GenericPdfDate, FullDatesThenShortDatesInTheStatementYear) {
  struct Case {
    std::string text;
    std::optional<std::string> date;
  };
  // With year 2025, a short date such as "Jan 5" takes the given year, a full date keeps its own
  // year, and "01/05/2024" reads month first. A year with no comma before it, a day-first form, an
  // impossible day like Feb 30, an unknown month name and the empty string all give no date.
  const std::vector<Case> cases = {
      {"01/05/2024", "2024-01-05"},    {"2024-03-07", "2024-03-07"}, {"Jan 5", "2025-01-05"},
      {"Jan. 5", "2025-01-05"},        {"Sep. 30", "2025-09-30"},    {"March 3", "2025-03-03"},
      {"Apr. 15, 2023", "2023-04-15"}, {"Jan 5 2024", std::nullopt}, {"15 Jan 2024", std::nullopt},
      {"Feb 30", std::nullopt},        {"Foo 5", std::nullopt},      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::parse_short_or_full_date(c.text, 2025), c.date) << c.text;
  }
}

TEST(GenericPdfDate, StatementYear) {
  struct Case {
    std::string text;
    int year;
  };
  // This finder accepts "Jan. 31 2024" with no comma, and an opening date serves when no statement
  // or period date is present.
  const std::vector<Case> cases = {
      {"Statement Date: March 3, 2025", 2025},
      {"For the period ending Jan. 31 2024", 2024},
      {"STATEMENT PERIOD Feb 1, 2023 - Feb 28, 2023", 2023},
      {"Opened Mar 3 2022", 2022},
      // Out of range moves on to the next pattern, but only each pattern's first match counts.
      {"Period ending June 30, 1999\nStatement date: Jul 2, 2024", 2024},
      {"Statement date: June 30, 1999\nPrinted Jul 2, 2024", this_year()},
      {"Account summary, no dates", this_year()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::find_generic_statement_year(c.text), c.year) << c.text;
  }
}

// Date, description, amount ending at column 62, balance ending at column 80.
std::string balance_row(const std::string& date, const std::string& description,
                        const std::string& amount, const std::string& balance) {
  // An empty amount or balance leaves that column without text, which is how the opening, totals
  // and closing rows are built.
  return grid_line({{0, date}, {14, description}, {62, amount, true}, {80, balance, true}});
}

// The tests expect rows only for the deposit, the fee, the coffee purchase, the row with no
// description and the interest. The opening and closing balances, the totals line, the payment
// line and the row whose amount carries a currency code give none. The fee row has no balance, yet
// its amount still comes from the amount column, and the "3.00 USD" inside its description is not
// taken as the amount.
std::vector<PdfPage> savings_statement() {
  // Rule lines span the 80 columns up to the balance column's right edge.
  const std::string rule(80, '-');
  const std::string headings =
      grid_line({{0, "Date"}, {14, "Description"}, {62, "Amount", true}, {80, "Balance", true}});
  PdfPage first = {
      grid_line({{0, "Coast Capital Savings"}, {50, "Statement of account"}}),
      "AVERY Q SAMPLE",
      "120 HARBOUR STREET UNIT 4, VANCOUVER BC",
      grid_line({{0, "Savings account 00123-456789"},
                 {44, "Statement period Jan. 1, 2024 to Jan. 31, 2024"}}),
      "",
      rule,
      headings,
      rule,
      balance_row("01/02/2024", "Opening Balance", "", "2,249.90"),
      balance_row("01/05/2024", "Deposit", "1,200.00 CR", "3,449.90"),
      grid_line({{0, "01/09/2024"}, {14, "ATM fee 3.00 USD converted"}, {62, "4.05", true}}),
      grid_line({{0, "01/12/2024"}, {14, "Online subscription"}, {62, "9.99 USD", true}}),
      balance_row("01/15/2024", "Payment to VISA 4500", "250.00", "3,195.85"),
      balance_row("01/20/2024", "Coffee   Shop", "4.50", "3,191.35"),
      balance_row("01/25/2024", "", "12.00", "3,179.35"),
      "",
      grid_line({{70, "Page 1 of 2"}}),
  };
  // The interest row on this page is expected, so rows are read across the page break despite the
  // repeated header and headings.
  PdfPage second = {
      grid_line({{0, "Coast Capital Savings"}, {50, "Savings account 00123-456789"}}),
      "",
      rule,
      headings,
      rule,
      balance_row("01/31/2024", "Interest paid", "(3.10)", "3,182.45"),
      balance_row("01/31/2024", "Total Credits", "1,203.10 CR", ""),
      balance_row("01/31/2024", "Closing Balance", "", "3,182.45"),
      "",
      grid_line({{70, "Page 2 of 2"}}),
  };
  return {first, second};
}

// The statement date line gives year 2025 to the short dates. "Feb 7" stands alone and its
// description and amounts follow on the next line, forming a two-line row. "Feb 12 2025" and "14
// Feb 2025" are forms the date parser rejects, "Feb 20" has no description, and "Feb 28" is
// followed only by a line without amounts. No row is expected from the second page.
std::vector<PdfPage> short_date_statement() {
  const std::string rule(80, '-');
  PdfPage first = {
      grid_line({{0, "Harbourview Community Credit Union"}, {50, "Member statement"}}),
      grid_line({{0, "Member 88120"}, {50, "Statement Date: March 3, 2025"}}),
      "",
      rule,
      grid_line({{0, "Date"}, {11, "Description"}, {62, "Amount", true}, {80, "Balance", true}}),
      rule,
      grid_line({{0, "Feb 3"}, {11, "Opening Balance"}, {80, "500.00", true}}),
      grid_line({{0, "Feb 5"}, {11, "Coffee Shop"}, {62, "4.50", true}, {80, "495.50", true}}),
      "Feb 7",
      grid_line({{11, "Corner Bakery"}, {62, "7.25", true}, {80, "488.25", true}}),
      grid_line({{0, "Feb. 10"}, {11, "Hardware Store"}, {62, "9.99", true}}),
      grid_line({{0, "Feb 12 2025"}, {14, "Bookshop"}, {62, "15.00", true}}),
      grid_line({{0, "14 Feb 2025"}, {14, "Pharmacy"}, {62, "22.10", true}}),
      grid_line({{0, "Feb 20"}, {62, "4.50", true}}),
      "Feb 28",
      grid_line({{11, "Statement continues overleaf"}}),
      "",
      grid_line({{70, "Page 1 of 2"}}),
  };
  PdfPage second = {
      grid_line({{0, "Harbourview Community Credit Union"}, {50, "Member 88120"}}),
      "",
      grid_line(
          {{0, "Mar 1"}, {11, "Online transfer TF 2231 to member 88121"}, {62, "50.00", true}}),
      grid_line({{0, "Mar 2"}, {11, "Total Credits"}, {62, "0.00", true}}),
      "",
      grid_line({{70, "Page 2 of 2"}}),
  };
  return {first, second};
}

// The file name is passed through because the loader takes the account and source_file from it.
// The temporary folder belongs to this call, so the rows are gathered into a vector before it
// returns.
std::vector<Transaction> load(const std::vector<PdfPage>& pages, const std::string& name) {
  const test::TempDir dir;
  const fs::path pdf = dir / name;
  test_support::write_text_pdf(pdf, pages);
  std::vector<Transaction> rows;
  load_generic_pdf(pdf, [&](Transaction&& tx) { rows.push_back(std::move(tx)); });
  return rows;
}

// Slash dates here read month first, and the statement period line sets statement_year 2024. A
// "CR" suffix makes the deposit negative and parentheses make the interest negative, while plain
// amounts stay positive; the balance figures are not taken as amounts.
TEST(GenericPdf, TransactionAmountNotBalanceAndSignFromTheText) {
  const auto rows = load(savings_statement(), "statement.pdf");
  expect_rows(rows, {
                        {"2024-01-05", "Deposit", -1200.00},
                        {"2024-01-09", "ATM fee 3.00 USD converted", 4.05},
                        {"2024-01-20", "Coffee Shop", 4.50},
                        {"2024-01-25", "Unknown transaction", 12.00},
                        {"2024-01-31", "Interest paid", -3.10},
                    });
  // The account comes from the "Savings account" line and the institution name from the page
  // header.
  for (const auto& tx : rows) {
    EXPECT_EQ(tx.portal, "generic");
    EXPECT_EQ(tx.account, "savings");
    EXPECT_EQ(tx.institution_name, "Coast Capital");
    EXPECT_EQ(tx.source_file, "statement.pdf");
    EXPECT_EQ(tx.raw["statement_year"], 2024);
    EXPECT_FALSE(tx.raw.contains("continuation"));
  }
  // The id is built from the same portal, account, date, amount and description as the row, so a
  // rebuilt id must match exactly.
  EXPECT_EQ(rows[0].id,
            Transaction::make_id("generic", "savings", "2024-01-05", -1200.0, "Deposit"));
  // vendor_key is the lower-cased description with the run of spaces in "Coffee   Shop" collapsed;
  // the empty description becomes "Unknown transaction".
  EXPECT_EQ(rows[2].vendor_key, "coffee shop");
  EXPECT_EQ(rows[3].vendor_key, "unknown transaction");
}

// With no account line in the text, the account is the file name without its extension,
// lower-cased with spaces turned into underscores, and the institution name stays empty.
TEST(GenericPdf, ShortDatesTwoLineRowsAndTheFileNameAccount) {
  const auto rows = load(short_date_statement(), "March 2025 Statement.pdf");
  expect_rows(rows, {
                        {"2025-02-05", "Coffee Shop", 4.50},
                        {"2025-02-07", "Corner Bakery", 7.25},
                        {"2025-02-10", "Hardware Store", 9.99},
                        {"2025-02-20", "4.50", 4.50},
                    });
  for (const auto& tx : rows) {
    EXPECT_EQ(tx.account, "march_2025_statement");
    EXPECT_EQ(tx.institution_name, "");
  }
  // rows[1] is the two-line "Feb 7" row: its raw line holds only the date line, and the
  // continuation holds the line after it.
  const Json& two_line = rows[1].raw;
  EXPECT_EQ(two_line["line"], "Feb 7");
  ASSERT_TRUE(two_line.contains("continuation"));
  EXPECT_NE(two_line["continuation"].get<std::string>().find("Corner Bakery"), std::string::npos);
}

// Slash dates whose numbers are all at most 12 take the reading under which the statement's
// rows stand in date order; a two-line row's date counts like any other.
TEST(GenericPdf, DatesThatReadBothWaysFollowTheRowsOrder) {
  // For 05/10, 12/10, 02/11, 09/11 the month-first reading gives May, December, February and
  // September, which are out of order. Day first gives Oct 5, Oct 12, Nov 2 and Nov 9, which rise,
  // so day first is taken; a falling run counts as order too. When both readings rise, as with
  // 01/02 to 01/04, month first stays and dates_either_way is set. A 13 allows only day first on
  // that row, and the other rows are then read one by one, month first.
  struct Case {
    std::string name;
    std::vector<std::string> dates;
    std::vector<std::string> read;
    bool either_way;
  };
  const std::vector<Case> cases = {
      {"day first rising",
       {"05/10/2026", "12/10/2026", "02/11/2026", "09/11/2026"},
       {"2026-10-05", "2026-10-12", "2026-11-02", "2026-11-09"},
       false},
      {"day first falling",
       {"09/11/2026", "02/11/2026", "12/10/2026", "05/10/2026"},
       {"2026-11-09", "2026-11-02", "2026-10-12", "2026-10-05"},
       false},
      {"both readings rising",
       {"01/02/2026", "01/03/2026", "01/04/2026"},
       {"2026-01-02", "2026-01-03", "2026-01-04"},
       true},
      {"a day above 12 keeps the row by row reading",
       {"05/10/2026", "13/10/2026", "02/11/2026"},
       {"2026-05-10", "2026-10-13", "2026-02-11"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PdfPage page = {"Statement of account", ""};
    // Every date but the last gets a one-line row; the condition i + 1 < size stops one short
    // without subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < c.dates.size(); ++i)
      page.push_back(balance_row(c.dates[i], "Store " + std::to_string(i), "4.50", "100.00"));
    // The last date goes on a line of its own with its description and amount below, making it a
    // two-line row.
    page.push_back(c.dates.back());
    page.push_back(grid_line({{14, "Last store"}, {62, "7.25", true}}));
    const auto rows = load({page}, "export.pdf");
    std::vector<std::string> read;
    for (const auto& tx : rows) {
      read.push_back(tx.date);
      // The flag is expected to be the same on every row of one statement.
      EXPECT_EQ(tx.dates_either_way, c.either_way);
    }
    EXPECT_EQ(read, c.read);
  }
}

// A second download or a copy of a statement names its account as the original does.
TEST(GenericPdf, CopyMarksLeaveTheAccountOfTheFileName) {
  // The id from the plain file name is the reference for each copy.
  const std::string original = load(short_date_statement(), "March 2025 Statement.pdf")[0].id;
  struct Case {
    std::string file;
    std::string account;
  };
  // "(1)" and "- Copy (2)" are removed before the account is named, but a bare trailing number
  // stays part of it.
  const std::vector<Case> cases = {
      {"March 2025 Statement (1).pdf", "march_2025_statement"},
      {"March 2025 Statement - Copy (2).pdf", "march_2025_statement"},
      {"March 2025 Statement 2.pdf", "march_2025_statement_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto rows = load(short_date_statement(), c.file);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].account, c.account);
    EXPECT_EQ(rows[0].source_file, c.file);
    // The id depends on the account and not on source_file, so it matches the reference exactly
    // when the account does.
    EXPECT_EQ(rows[0].id == original, c.account == "march_2025_statement");
  }
}

}  // namespace
}  // namespace dkt
