/*
 * Runs the three institution-specific statement loaders (chequing, credit card and multi-currency)
 * over sample statements from the test support fixtures. Each test checks that loader's rows,
 * accounts, vendor keys and raw fields. The load helper writes the pages into a PDF in a temporary
 * folder and collects what the chosen loader passes to its sink. collapsed makes layout text
 * comparable without its column spacing.
 */
#include "processing/loaders/pdf_statements.hpp"

#include <gtest/gtest.h>

#include <map>

#include "processing/text/regex.hpp"
#include "tests/unit/support/expect_rows.hpp"
#include "tests/unit/support/pdf_fixture.hpp"
#include "tests/unit/support/pdf_sample_statements.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace dkt {
namespace {

using test_support::chequing_statement;
using test_support::expect_rows;
using test_support::Expected;
using test_support::mastercard_statement;
using test_support::PdfPage;
using test_support::wise_statement;

// Takes the loader as a function pointer with the sink signature, so one helper serves every
// loader in this file.
std::vector<Transaction> load(void (*loader)(const fs::path&, const Sink&),
                              const std::vector<PdfPage>& pages, const std::string& name) {
  const test::TempDir dir;
  const fs::path pdf = dir / name;
  test_support::write_text_pdf(pdf, pages);
  std::vector<Transaction> rows;
  loader(pdf, [&](Transaction&& tx) { rows.push_back(std::move(tx)); });
  return rows;
}

// Compiled once and reused; every run of whitespace becomes one space, so "a    b" and "a b"
// compare equal.
std::string collapsed(const std::string& s) {
  static const text::Regex runs(R"(\s+)");
  return runs.replace_all(s, " ");
}

// The December row is dated in the year before the January rows by the statement's year rule, and
// rows run across pages. Deposits and incoming transfers are negative, while purchases are
// positive.
TEST(BmoChequingPdf, ReadsRowsAcrossPagesWithColumnsAndYearRule) {
  const auto rows = load(load_bmo_chequing_pdf, chequing_statement(), "chequing.pdf");
  expect_rows(rows, {
                        {"2025-12-28", "TIM HORTONS #2231 TORONTO", 4.75},
                        {"2026-01-02", "Online Bill Payment HYDRO ONE", 86.40},
                        {"2026-01-05", "Deposit PAYROLL ACME", -1000.00},
                        {"2026-01-08", "INTERAC e-Transfer from JORDAN LEE", -35.00},
                        {"2026-01-09", "Café Olé Montréal", 12.00},
                    });
  const Transaction& first = rows[0];
  EXPECT_EQ(first.portal, "bmo");
  EXPECT_EQ(first.account, "BMO Chequing");
  EXPECT_EQ(first.account_last4, "8901");
  // The store number is dropped from vendor_key.
  EXPECT_EQ(first.vendor_key, "tim hortons toronto");
  EXPECT_EQ(first.source_file, "chequing.pdf");
  EXPECT_EQ(first.id, Transaction::make_id("bmo", "BMO Chequing", "2025-12-28", 4.75,
                                           "TIM HORTONS #2231 TORONTO"));
  EXPECT_EQ(collapsed(first.raw["line"].get<std::string>()),
            "Dec 28 TIM HORTONS #2231 TORONTO 4.75 2,145.25");
}

// Rows marked CR become negative, and no row is expected for payments made to the card.
TEST(BmoMastercardPdf, CreditsAreNegativeAndCardPaymentsDropped) {
  const auto rows = load(load_bmo_mastercard_pdf, mastercard_statement(), "mc.pdf");
  expect_rows(rows, {
                        {"2025-12-18", "AMAZON.CA MARKETPLACE", 12.34},
                        {"2026-01-03", "SHOPPERS DRUG MART #1234", -45.00},
                        {"2026-01-10", "NETFLIX.COM", 16.99},
                        {"2026-01-14", "PETRO-CANADA 88123", 1054.20},
                    });
  for (const auto& tx : rows) {
    EXPECT_EQ(tx.account, "BMO Mastercard");
    EXPECT_EQ(tx.account_last4, "7610");
    EXPECT_EQ(tx.portal, "bmo");
  }
  EXPECT_EQ(rows[0].vendor_key, "amazon. marketplace");
  // The raw line carries both the transaction and posting dates; the row's date comes from the
  // first, Jan. 3, not Jan. 6.
  EXPECT_EQ(collapsed(rows[1].raw["line"].get<std::string>()),
            " Jan. 3 Jan. 6 SHOPPERS DRUG MART #1234 45.00 CR");
}

// Each row's account names its currency, a category in parentheses is appended to the description,
// and received money is negative.
TEST(WisePdf, VendorLinesAboveDateLinesGiveSignedRowsPerCurrency) {
  const auto rows = load(load_wise_pdf, wise_statement(), "wise.pdf");
  expect_rows(rows, {
                        {"2025-01-05", "Coffee Bar (Eating out)", 4.50},
                        {"2025-01-08", "Book Club", -100.00},
                        {"2025-01-12", "Shop (Shopping)", 20.00},
                        {"2025-01-14", "Jordan Lee (Money sent)", 35.00},
                    });
  struct Detail {
    std::string account, vendor_key, type, fee, transaction_id;
  };
  const std::vector<Detail> details = {
      {"Wise (CAD)", "coffee bar", "sent", "0", "CARD-1001"},
      {"Wise (USD)", "book club", "received", "0", "TRANSFER-2002"},
      {"Wise (USD)", "shop", "sent", "0.50", "CARD-3003"},
      {"Wise (USD)", "jordan lee", "sent", "0", "TRANSFER-4004"},
  };
  for (size_t i = 0; i < details.size(); ++i) {
    EXPECT_EQ(rows[i].account, details[i].account) << i;
    EXPECT_EQ(rows[i].vendor_key, details[i].vendor_key) << i;
    EXPECT_EQ(rows[i].raw["type"], details[i].type) << i;
    EXPECT_EQ(rows[i].raw["fee"], details[i].fee) << i;
    EXPECT_EQ(rows[i].raw["transaction_id"], details[i].transaction_id) << i;
    EXPECT_EQ(rows[i].portal, "wise");
  }
  // The first row's raw object holds exactly these six fields, with the fee kept as text.
  EXPECT_EQ(rows[0].raw, (Json{{"counterparty", "Coffee Bar"},
                               {"transaction_id", "CARD-1001"},
                               {"category", "Eating out"},
                               {"currency", "CAD"},
                               {"fee", "0"},
                               {"type", "sent"}}));
}

}  // namespace
}  // namespace dkt
