/*
 * Turns the text of Wise and BMO PDF statements into Transaction rows passed to a sink one at a
 * time, in file order. Each loader has a text form that parses text already extracted from the
 * PDF. It also has a path form that runs the PDF tool and hands the output on: raw mode for Wise,
 * layout mode for BMO. Wise rows pair a date line with a vendor line just above it. BMO chequing
 * rows collect an optional continuation line, and debit is told from credit by the amount's
 * column. BMO Mastercard rows are single lines. Rows whose description reads as a transfer between
 * portals are dropped.
 */
#include "processing/loaders/pdf_statements.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "processing/loaders/pdf_text.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

using text::Regex;

// Used by the BMO row patterns inside a capture group, so month_number receives a three-letter
// abbreviation.
constexpr const char* kMonthAlternatives = "Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec";

// Only s is lower-cased, so prefix must already be lower case: "Opening Balance 1,000.00" matches
// "opening balance".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return text::to_lower(s).starts_with(prefix);
}

// ---- Wise ----

bool is_wise_junk(const std::string& line) {
  static const Regex not_official("^This is not an official statement");
  static const Regex page_number(R"(^\d+\s*/\s*\d+\s*$)");
  static const Regex fee_heading(
      R"(^(January|February|March|April|May|June|July|August|September|October|November|December)\s+\d{4}\s+Fee\s+Amount\s*$)",
      Regex::IgnoreCase);
  // Blank lines count as junk too, so the three-line look-back in load_wise_pdf_text counts only
  // lines that carry text.
  return line.empty() || not_official.match(line) || page_number.match(line) ||
         fee_heading.match(line);
}

// Zero-pads a month or day for the ISO date: 7 gives "07", 12 gives "12".
std::string two_digits(int n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

}  // namespace

void load_wise_pdf_text(const std::string& text, const fs::path& path, const Sink& sink) {
  static const Regex date_line(
      R"(^\s*(?P<day>\d{1,2})\s+(?P<month>January|February|March|April|May|June|July|August|September|October|November|December)\s+(?P<year>\d{4})\s*\|\s*Transaction:\s*(?P<tx_id>\S+))",
      Regex::IgnoreCase);
  static const Regex vendor_line(
      R"(^(?P<sent>Sent\s+)?\|\s+(?P<vendor>.+?)\s+(?P<a1>-?[\d,]+(?:\.\d+)?)\s+(?P<c1>[A-Z]{3})(?:\s+(?P<a2>-?[\d,]+(?:\.\d+)?)\s+(?P<c2>[A-Z]{3}))?\s*$)");
  static const Regex category_re(R"(Category:\s*([A-Za-z][A-Za-z\s/&'-]*))");

  std::vector<std::string> lines;
  for (const auto& raw_line : detail::text_lines(text)) {
    std::string line = text::trim(raw_line);
    if (!is_wise_junk(line)) lines.push_back(std::move(line));
  }

  // Each dated line with a vendor line among the three kept lines above it yields one row. A date
  // line with none is skipped, and nothing consumes a vendor line, so two date lines can share
  // one.
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto date = date_line.match(lines[i]);
    if (!date) continue;
    std::optional<text::Match> vendor;
    // Nearest line first; back never exceeds i, so an early date line cannot look before the first
    // line.
    for (size_t back = 1; back <= 3 && back <= i && !vendor; ++back) {
      vendor = vendor_line.match(lines[i - back]);
    }
    if (!vendor) continue;

    // A "Sent" prefix keeps the amount's sign and any other row is negated, so "| Shop 12.00 CAD"
    // gives -12.00 while "Sent | Shop 12.00 CAD" gives 12.00.
    bool outflow = vendor->group("sent").has_value();
    const std::string counterparty = text::trim(*vendor->group("vendor"));
    // With two amount/currency pairs the first is recorded as the fee and the second is the
    // amount: "Sent | Shop 1.50 CAD 40.00 CAD" gives amount 40.00 and fee "1.50".
    const bool two_pairs = vendor->group("a2").has_value();
    const std::string amount_text = *vendor->group(two_pairs ? "a2" : "a1");
    const std::string currency = *vendor->group(two_pairs ? "c2" : "c1");
    const std::string fee = two_pairs ? *vendor->group("a1") : "0";
    const double amount = parse_amount(amount_text);
    double signed_amount = outflow ? amount : -amount;

    std::string category;
    if (const auto c = category_re.find(lines[i])) category = text::trim(*c->group(1));
    // A category containing "sent" turns a received row into an outflow even without the prefix,
    // and the amount is made non-negative.
    if (!category.empty() && !outflow &&
        text::to_lower(category).find("sent") != std::string::npos) {
      outflow = true;
      signed_amount = std::fabs(amount);
    }

    const std::string description =
        category.empty() ? counterparty : counterparty + " (" + category + ")";
    // The transfer check sees the category as well, because it runs on the combined description.
    if (is_inter_portal_transfer(description)) continue;

    const int day = detail::ascii_int(*date->group("day"));
    // ascii_int returns -1 for digits outside ASCII, which \d also accepts, so such dates drop the
    // row.
    if (day < 0 || detail::ascii_int(*date->group("year")) < 0) continue;
    const std::string iso = *date->group("year") + "-" +
                            two_digits(detail::month_number(*date->group("month"))) + "-" +
                            two_digits(day);
    // One account per currency, such as "Wise (EUR)".
    const std::string account = "Wise (" + currency + ")";

    Transaction tx;
    // The id hashes the unrounded signed amount, while tx.amount holds it rounded to cents.
    tx.id = Transaction::make_id("wise", account, iso, signed_amount, description);
    tx.date = iso;
    tx.vendor_raw = description;
    // The key is taken from the counterparty alone, without the category, and becomes "wise" when
    // normalization leaves it empty.
    tx.vendor_key = normalize_vendor(counterparty);
    if (tx.vendor_key.empty()) tx.vendor_key = "wise";
    tx.amount = round2(signed_amount);
    tx.portal = "wise";
    tx.account = account;
    tx.source_file = path.filename().string();
    tx.raw = Json{{"counterparty", counterparty},
                  {"transaction_id", *date->group("tx_id")},
                  {"category", category},
                  {"currency", currency},
                  {"fee", fee},
                  {"type", outflow ? "sent" : "received"}};
    sink(std::move(tx));
  }
}

void load_wise_pdf(const fs::path& path, const Sink& sink) {
  load_wise_pdf_text(detail::pdftotext_mode(path, "raw"), path, sink);
}

namespace {

// ---- BMO ----

Transaction bmo_row(const fs::path& path, const std::string& account, const std::string& last4,
                    const std::string& date, double signed_amount, const std::string& description,
                    const std::string& line) {
  // Row builder shared by both BMO loaders: the vendor key comes from the full description, and
  // raw keeps the whole source line.
  Transaction tx;
  tx.id = Transaction::make_id("bmo", account, date, signed_amount, description);
  tx.date = date;
  tx.vendor_raw = description;
  tx.vendor_key = normalize_vendor(description);
  tx.amount = round2(signed_amount);
  tx.portal = "bmo";
  tx.account = account;
  tx.source_file = path.filename().string();
  tx.raw = Json{{"line", line}};
  tx.account_last4 = last4;
  return tx;
}

// A dated chequing line before its amounts are read. month and day come from the line's start, and
// day is -1 for non-ASCII digits. continuation holds at most one later indented line that extends
// the description.
struct ChequingRow {
  std::string line;
  int month = 0;
  int day = 0;
  std::optional<std::string> continuation;
};

// Where the debit column ends: just after "from your account ($)" in the column headings.
size_t debit_column_end(const std::vector<std::string>& lines) {
  static const Regex header("^(.*from your account.*Balance.*)$");
  static constexpr std::string_view kHeading = "from your account ($)";
  for (const auto& line : lines) {
    if (!header.match(line)) continue;
    const size_t at = line.find(kHeading);
    // The heading line matched but its exact "($)" text is absent, so the column falls back to 20.
    if (at == std::string::npos) return 20;
    // at is a byte offset, and column_of turns it into code points so that earlier non-ASCII text
    // does not shift the column; a heading at column 40 gives 40 + 21 = 61.
    return detail::column_of(line, at) + kHeading.size();
  }
  // With no heading line in the text, the column falls back to 80.
  return 80;
}

}  // namespace

void load_bmo_chequing_pdf_text(const std::string& text, const fs::path& path, const Sink& sink) {
  // The number may contain spaces and hyphens and ends at two spaces, the end of a line or
  // "(continued)"; extract_last4 then reduces it.
  static const Regex account_re(
      R"(Account\s*#\s*([\d][\d \-]*?\d)(?:\s{2,}|\s*$|\s*\(continued\)))", Regex::Multiline);
  static const Regex row_start(std::string("^(") + kMonthAlternatives + R"()\s+(\d{1,2})\s+(.+)$)");
  static const Regex money(R"([\d,]+\.\d{2})");
  static const Regex date_prefix(std::string("^(") + kMonthAlternatives + R"()\s+\d{1,2}\s+)");

  // Both are read from the whole text; closing is 0 when no "period ending" month appears, and
  // then no row moves to the year before.
  const int year = detail::statement_year(text);
  const int closing = detail::statement_closing_month(text);
  std::string last4;
  if (const auto m = account_re.find(text)) last4 = extract_last4(*m->group(1));

  const auto lines = detail::text_lines(text);
  const size_t debit_end = debit_column_end(lines);

  std::vector<ChequingRow> rows;
  for (const auto& raw_line : lines) {
    std::string line = detail::rstrip(raw_line);
    // A line starting "Mon d" opens a new row; any other line can only be a continuation of the
    // latest row.
    if (const auto m = row_start.match(line)) {
      rows.push_back({line, detail::month_number(*m->group(1)), detail::ascii_int(*m->group(2)),
                      std::nullopt});
      continue;
    }
    // A continuation must be the row's first, start with three spaces and hold no money token, so
    // wrapped description text is joined but lines carrying amounts are not.
    if (rows.empty() || rows.back().continuation || !line.starts_with("   ") ||
        money.search(line)) {
      continue;
    }
    std::string trimmed = text::trim(line);
    const size_t length = text::cp_count(trimmed);
    // A trimmed line that is empty or longer than 60 code points is not taken, so a later indented
    // line can still become the continuation.
    if (length >= 1 && length <= 60) rows.back().continuation = std::move(trimmed);
  }

  for (const auto& row : rows) {
    if (row.day < 0) continue;
    const auto tokens = money.find_all(row.line);
    // At least two money tokens are needed; the one before the last is the amount and the last is
    // not used. For "... 45.00 1,200.00" the amount is 45.00.
    if (tokens.size() < 2) continue;
    const text::Match& amount_token = tokens[tokens.size() - 2];

    std::string description =
        detail::rstrip(std::string_view(row.line).substr(0, amount_token.start()));
    // The description is the text before the amount with its leading "Mon d" removed.
    description = text::trim(date_prefix.replace_all(description, ""));
    if (row.continuation) description = text::trim(description + " " + *row.continuation);
    if (description.empty() || starts_with_ci(description, "opening balance") ||
        starts_with_ci(description, "closing total")) {
      continue;
    }

    const double amount = parse_amount(amount_token.str());
    // A token ending more than six columns right of the debit column's end is a credit and turns
    // negative. With debit_end 61, an amount ending at column 61 stays positive, and one ending at
    // column 90 becomes negative.
    const bool credit = detail::column_of(row.line, amount_token.end()) > debit_end + 6;
    const double signed_amount = credit ? -amount : amount;
    // With year 2024 and closing 1, a Dec row becomes 2023-12-dd.
    const std::string date = detail::statement_row_date(year, closing, row.month, row.day);
    if (is_inter_portal_transfer(description)) continue;
    sink(bmo_row(path, "BMO Chequing", last4, date, signed_amount, description, row.line));
  }
}

void load_bmo_chequing_pdf(const fs::path& path, const Sink& sink) {
  load_bmo_chequing_pdf_text(detail::pdftotext(path), path, sink);
}

void load_bmo_mastercard_pdf_text(const std::string& text, const fs::path& path, const Sink& sink) {
  // Keeps the four digits after the X masking; last4 stays empty when there is no match.
  static const Regex card_re(R"(Card\s+number[:\s]*[X\s]+(\d{4}))");
  static const std::string month = std::string("(") + kMonthAlternatives + ")";
  // Groups 1-2 and 3-4 are two month/day pairs, of which the first gives the row's date. Group 5
  // is the description and 6 the amount, and a trailing "CR" in 7 negates the amount.
  static const Regex row_re(R"(^\s*)" + month + R"(\.?\s+(\d{1,2})\s+)" + month +
                            R"(\.?\s+(\d{1,2})\s+(.+?)\s+([\d,]+\.\d{2})(\s*CR)?\s*$)");
  static const Regex spaces(R"(\s+)");

  const int year = detail::statement_year(text);
  // Reads the closing month from "Statement date" followed by a three-letter month; it is 0 when
  // absent.
  const int closing = detail::statement_closing_month_mc(text);
  std::string last4;
  if (const auto m = card_re.find(text)) last4 = *m->group(1);

  for (const auto& raw_line : detail::text_lines(text)) {
    const std::string line = detail::rstrip(raw_line);
    const auto m = row_re.match(line);
    if (!m) continue;
    double amount = parse_amount(*m->group(6));
    if (m->group(7)) amount = -amount;
    const int day = detail::ascii_int(*m->group(2));
    if (day < 0) continue;
    const std::string matched_description = *m->group(5);
    // The transfer check runs on the description before its runs of white space are collapsed.
    if (is_inter_portal_transfer(matched_description)) continue;
    const std::string date =
        detail::statement_row_date(year, closing, detail::month_number(*m->group(1)), day);
    const std::string description = text::trim(spaces.replace_all(matched_description, " "));
    sink(bmo_row(path, "BMO Mastercard", last4, date, amount, description, line));
  }
}

void load_bmo_mastercard_pdf(const fs::path& path, const Sink& sink) {
  load_bmo_mastercard_pdf_text(detail::pdftotext(path), path, sink);
}

}  // namespace dkt
