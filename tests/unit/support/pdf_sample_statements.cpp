/*
 * Builds three sample statements as lists of pages of grid lines for write_text_pdf: a bank
 * account with debit, credit and balance columns, a card statement with one amount column, and a
 * Wise activity statement whose detail lines are plain text. Table rows go through chequing_row or
 * a local row lambda, so every row of a statement shares its column positions. Each function
 * returns its two pages in reading order.
 */
#include "tests/unit/support/pdf_sample_statements.hpp"

namespace dkt::test_support {

namespace {

// Column ends of a chequing statement: the debit amounts end under "...account ($)" of the
// first heading, the credit amounts under the second, the balances under "Balance ($)".
constexpr size_t kDebitEnd = 80, kCreditEnd = 116, kBalanceEnd = 131;

// Columns a row lacks are passed as empty strings, as the opening balance (no debit or credit) and
// the Jan 06 row (no balance) do.
std::string chequing_row(const std::string& date, const std::string& description,
                         const std::string& debit, const std::string& credit,
                         const std::string& balance) {
  // Dates start at column 0 and descriptions at 9; amounts end just before their column end, so
  // "4.75" as a debit takes columns 76–79 and "2,150.00" as a balance takes 123–130.
  return grid_line({{0, date},
                    {9, description},
                    {kDebitEnd, debit, true},
                    {kCreditEnd, credit, true},
                    {kBalanceEnd, balance, true}});
}

}  // namespace

std::vector<PdfPage> chequing_statement() {
  // Each amount heading ends where its column does: the 38-character debit heading covers 42–79,
  // the 33-character credit heading 83–115, and "Balance ($)" 120–130. The gaps of two or more
  // spaces keep each heading a separate piece.
  const std::string headings = grid_line({{0, "Date"},
                                          {9, "Description"},
                                          {42, "Amounts deducted from your account ($)"},
                                          {83, "Amounts added to your account ($)"},
                                          {120, "Balance ($)"}});
  // 131 dashes reach the balance column's end and are drawn as a ruled line.
  const std::string rule(kBalanceEnd, '-');
  PdfPage first = {
      grid_line({{0, "BMO Bank of Montreal"}, {100, "Everyday Banking"}}),
      grid_line({{100, "Statement of account"}}),
      "",
      "AVERY Q SAMPLE",
      "120 HARBOUR STREET UNIT 4",
      "TORONTO ON  M5J 2N1",
      "",
      grid_line({{0, "Primary Chequing Account"}, {80, "For the period ending January 09, 2026"}}),
      "Account # 1234 5678-901",
      "",
      rule,
      headings,
      rule,
      chequing_row("Dec 10", "Opening balance", "", "", "2,150.00"),
      chequing_row("Dec 28", "TIM HORTONS #2231 TORONTO", "4.75", "", "2,145.25"),
      chequing_row("Jan 02", "Online Bill Payment HYDRO ONE", "86.40", "", "2,058.85"),
      chequing_row("Jan 05", "Deposit", "", "1,000.00", "3,058.85"),
      grid_line({{9, "PAYROLL ACME"}}),
      grid_line({{9, "REF 0099812"}}),
      chequing_row("Jan 06", "Service fee adjustment", "", "2.50", ""),
      "",
      grid_line({{110, "Page 1 of 2"}}),
  };
  // Repeats the rules and headings, then ends with a closing totals row whose 303.15 and 1,035.00
  // are the sums of the debits (4.75+86.40+200.00+12.00) and credits (1,000.00+35.00) of the rows
  // that carry a balance.
  PdfPage second = {
      grid_line({{0, "BMO Bank of Montreal"}, {100, "Primary Chequing Account"}}),
      "Account # 1234 5678-901 (continued)",
      "",
      rule,
      headings,
      rule,
      chequing_row("Jan 07", "Transfer to BMO Mastercard", "200.00", "", "2,858.85"),
      chequing_row("Jan 08", "INTERAC e-Transfer from JORDAN LEE", "", "35.00", "2,893.85"),
      chequing_row("Jan 09", "Café Olé Montréal", "12.00", "", "2,881.85"),
      chequing_row("Jan 09", "Closing totals", "303.15", "1,035.00", "2,881.85"),
      "",
      grid_line({{110, "Page 2 of 2"}}),
  };
  return {first, second};
}

std::vector<PdfPage> mastercard_statement() {
  // Transaction date at 2, posting date at 12, description at 22 and the amount ending before 100,
  // so "612.40 CR" takes 91–99; the three spaces inside "AMAZON.CA   MARKETPLACE" split it into
  // two drawn pieces.
  const auto row = [](const std::string& trans, const std::string& posted,
                      const std::string& description, const std::string& amount) {
    return grid_line({{2, trans}, {12, posted}, {22, description}, {100, amount, true}});
  };
  // 104 dashes, reaching past the amount column's end at 100.
  const std::string rule(104, '-');
  // The column headings take two lines here; the second page repeats only the second.
  PdfPage first = {
      grid_line({{0, "BMO CashBack Mastercard"}, {80, "Mastercard statement"}}),
      "",
      "AVERY Q SAMPLE",
      "120 HARBOUR STREET UNIT 4",
      "TORONTO ON  M5J 2N1",
      "",
      grid_line({{0, "Card number: XXXX XXXX XXXX 7610"}, {60, "Statement date Jan. 15, 2026"}}),
      grid_line({{0, "Credit limit $5,000.00"}, {60, "Minimum payment $25.00"}}),
      "",
      rule,
      grid_line({{2, "TRANS"}, {12, "POSTING"}}),
      grid_line({{2, "DATE"}, {12, "DATE"}, {22, "DESCRIPTION"}, {100, "AMOUNT ($)", true}}),
      rule,
      grid_line({{22, "Previous total balance, Dec. 15, 2025"}, {100, "$612.40", true}}),
      row("Dec. 18", "Dec. 19", "AMAZON.CA   MARKETPLACE", "12.34"),
      row("Dec 30", "Jan 2", "AUTOMATIC PAYMENT RECEIVED - THANK YOU", "612.40 CR"),
      row("Jan. 3", "Jan. 6", "SHOPPERS DRUG MART #1234", "45.00 CR"),
      "",
      grid_line({{90, "Page 1 of 2"}}),
  };
  PdfPage second = {
      grid_line({{0, "BMO CashBack Mastercard"}, {60, "Card number: XXXX XXXX XXXX 7610"}}),
      "",
      rule,
      grid_line({{2, "DATE"}, {12, "DATE"}, {22, "DESCRIPTION"}, {100, "AMOUNT ($)", true}}),
      rule,
      row("Jan 10", "Jan 11", "NETFLIX.COM", "16.99"),
      row("Jan 14", "Jan 15", "PETRO-CANADA 88123", "1,054.20"),
      grid_line({{22, "Total for card number XXXX XXXX XXXX 7610"}, {100, "$1,083.53", true}}),
      "",
      grid_line({{90, "Page 2 of 2"}}),
  };
  return {first, second};
}

std::vector<PdfPage> wise_statement() {
  // Vendor lines carry the amount from column 70 and, in the Shop row, a fee from 55; a date and
  // transaction line follows each vendor line, and some vendor lines start with "|" and no
  // direction word.
  PdfPage first = {
      grid_line({{0, "Wise Payments Limited"}, {70, "Activity statement"}}),
      "AVERY Q SAMPLE",
      "1 January 2025 - 31 January 2025",
      "",
      grid_line({{0, "January 2025"}, {60, "Fee"}, {75, "Amount"}}),
      grid_line({{0, "Sent | Coffee Bar"}, {70, "4.50 CAD"}}),
      "Card transaction of 4.50 CAD issued by Coffee Bar",
      "5 January 2025 | Transaction: CARD-1001 | Category: Eating out",
      grid_line({{0, "| Book Club"}, {70, "100.00 USD"}}),
      "8 January 2025 | Transaction: TRANSFER-2002",
      grid_line({{0, "Sent | Shop"}, {55, "0.50 USD"}, {70, "20.00 USD"}}),
      "12 January 2025 | Transaction: CARD-3003 | Category: Shopping",
      grid_line({{0, "| Jordan Lee"}, {70, "35.00 USD"}}),
      "14 January 2025 | Transaction: TRANSFER-4004 | Category: Money sent",
      "",
      "This is not an official statement",
      grid_line({{70, "1 / 2"}}),
  };
  // One vendor line here is followed by three detail lines before its date line.
  PdfPage second = {
      grid_line({{0, "Wise Payments Limited"}, {70, "Activity statement"}}),
      grid_line({{0, "January 2025"}, {60, "Fee"}, {75, "Amount"}}),
      grid_line({{0, "Sent | Far Vendor"}, {70, "9.99 USD"}}),
      "Card transaction of 9.99 USD",
      "Exchange rate 1.00",
      "Reference WX-771",
      "20 January 2025 | Transaction: CARD-5005",
      grid_line({{0, "Sent | PayPal transfer"}, {70, "50.00 USD"}}),
      "22 January 2025 | Transaction: TRANSFER-6006",
      "",
      "This is not an official statement",
      grid_line({{70, "2 / 2"}}),
  };
  return {first, second};
}

}  // namespace dkt::test_support
