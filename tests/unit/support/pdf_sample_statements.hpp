// Sample statements drawn as real ones are: header block, column headings, dated rows with
// running balances, page numbers and a second page. Each is a list of pages for write_text_pdf.
#pragma once

#include "tests/unit/support/pdf_fixture.hpp"

namespace dkt::test_support {

// BMO chequing, period ending January 09, 2026: December and January rows, debit and credit
// columns, a two-line deposit, a transfer and balance/total rows, a row without a balance.
std::vector<PdfPage> chequing_statement();
// BMO Mastercard, statement date Jan. 15, 2026: "Dec." style dates, a CR refund, a card payment.
std::vector<PdfPage> mastercard_statement();
// Wise activity statement (read as raw text): vendor lines above their date lines.
std::vector<PdfPage> wise_statement();

}  // namespace dkt::test_support
