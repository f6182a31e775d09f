/*
 * Turns the text of a PDF statement into "generic" transactions. The statement year, bank and
 * account kind are read once from the whole text. A row is either one line that starts with a date
 * and ends with an amount, or a date-only line followed by a line that ends with an amount.
 * Balance, total and inter-portal transfer lines are dropped. Kept rows are collected while each
 * date text is fed to a SlashDates counter, and only after the last line are they re-dated if the
 * counter reads day-first, then sent to the sink.
 */
#include "processing/loaders/generic_pdf.hpp"

#include <vector>

#include "processing/loaders/detect.hpp"
#include "processing/loaders/generic_csv.hpp"
#include "processing/loaders/pdf_text.hpp"
#include "processing/loaders/slash_dates.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

using text::Match;
using text::Regex;

const Regex& amount_re() {
  // Always needs exactly two decimals, so a whole-number figure such as a reference or count never
  // counts as an amount; a trailing "CR" belongs to the match.
  static const Regex re(R"((?:\$|€|£|¥|USD|CAD|EUR|GBP)?\s*\(?-?[\d,]+\.\d{2}\)?(?:\s*CR)?)",
                        Regex::IgnoreCase);
  return re;
}

std::optional<std::string> try_parse_date(const std::string& text) {
  try {
    return parse_date(text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// Both amounts of "1,200.00 CR   3,450.10" sit side by side: the first is the transaction,
// the second the running balance.
bool balance_follows(std::string_view line, const Match& p, const Match& l) {
  // For "1,200.00 CR   3,450.10" the gap between the matches trims to nothing, 0 code points, so
  // the earlier amount is the transaction's; more than 6 code points of text between them means
  // they are not a pair.
  return text::cp_count(text::trim(line.substr(p.end(), l.start() - p.end()))) <= 6;
}

// The amount ends the line, give or take a closing mark or two.
bool ends_line(std::string_view line, const Match& last) {
  // At most 3 code points, such as ")" or " *", may follow the last amount.
  return text::cp_count(line.substr(last.end())) <= 3;
}

std::string clean_description(std::string_view text) {
  static const Regex runs(R"(\s{2,})");
  // Layout text separates columns with runs of spaces; each run becomes one space after trimming.
  std::string out = runs.replace_all(text::trim(text), " ");
  return out.empty() ? "Unknown transaction" : out;
}

}  // namespace

namespace detail {

int find_generic_statement_year(std::string_view text) {
  static const Regex ending(R"(period\s+ending\s+\w+\.?\s+\d+,?\s+(\d{4}))", Regex::IgnoreCase);
  static const Regex date(R"(statement\s+date\s*:?\s*\w+\.?\s+\d+,?\s+(\d{4}))", Regex::IgnoreCase);
  static const Regex period(R"(statement\s+period\s+\w+\.?\s+\d+,?\s+(\d{4}))", Regex::IgnoreCase);
  static const Regex any(
      R"((?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\w*\.?\s+\d+,?\s+(\d{4}))",
      Regex::IgnoreCase);
  // The patterns are handed over in priority order, each capturing the four-digit year in group 1;
  // the month-name fallback comes last.
  return first_statement_year(text, {&ending, &date, &period, &any});
}

// Tries the text as written, then with a dotted month such as "Jan. 5" made "Jan 5", then each
// form with ", Y" and then " Y" appended for the statement year Y.
std::optional<std::string> parse_short_or_full_date(std::string_view text, int statement_year) {
  static const Regex dotted(R"(^([A-Za-z]{3})\.\s+)");
  const std::string original(text);
  if (auto date = try_parse_date(original)) return date;
  const std::string normalised =
      dotted.replace_all(original, [](const Match& m) { return *m.group(1) + " "; });
  if (normalised != original) {
    if (auto date = try_parse_date(normalised)) return date;
  }
  const std::string year = std::to_string(statement_year);
  for (const std::string& candidate : {original, normalised}) {
    if (auto date = try_parse_date(candidate + ", " + year)) return date;
    if (auto date = try_parse_date(candidate + " " + year)) return date;
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// A row as found, handed on once the statement's dates' reading is known.
struct PdfRow {
  // date_text is kept as printed so a day-first reading can redo the date; dated_line and
  // continuation are the raw lines stored in raw.
  std::string date_text, date, amount_text, description, dated_line;
  std::optional<std::string> continuation;
};

// What every row of one statement shares.
struct PdfStatement {
  std::string account;
  std::string file_name;
  std::string institution;
  int year = 0;
  // True when no account kind was found and the file name supplied the account.
  bool account_from_name = false;
};

Transaction pdf_transaction(const PdfStatement& s, const PdfRow& row, bool either_way) {
  const std::string& date = row.date;
  const std::string& description = row.description;
  const double amount = parse_amount(text::trim(row.amount_text));
  Transaction tx;
  tx.id = Transaction::make_id("generic", s.account, date, amount, description);
  tx.date = date;
  tx.vendor_raw = description;
  tx.vendor_key = normalize_vendor(description);
  if (tx.vendor_key.empty()) tx.vendor_key = "unknown";
  tx.amount = round2(amount);
  tx.portal = "generic";
  tx.account = s.account;
  tx.source_file = s.file_name;
  tx.raw = Json{{"line", row.dated_line}};
  if (row.continuation) tx.raw["continuation"] = *row.continuation;
  tx.raw["statement_year"] = s.year;
  tx.institution_name = s.institution;
  tx.account_from_name = s.account_from_name;
  tx.dates_either_way = either_way;
  return tx;
}

// Right-stripped, with empty lines dropped, so the line after a date-only line is the next line
// that holds text.
std::vector<std::string> statement_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& raw_line : detail::text_lines(text)) {
    std::string line = detail::rstrip(raw_line);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

void load_generic_pdf_text(const std::string& text, const fs::path& path, const Sink& sink) {
  const int year = detail::find_generic_statement_year(text);
  const std::string file_name = path.filename().string();
  const auto institution = detail::detect_generic_institution(text, file_name);
  const PdfStatement statement{
      institution.kind.empty() ? detail::file_name_account(path) : institution.kind, file_name,
      institution.institution, year, institution.kind.empty()};
  const std::vector<std::string> lines = statement_lines(text);

  // Rows are found first and handed on once the dates' reading is known.
  std::vector<PdfRow> rows;
  detail::SlashDates order;
  // Only kept rows feed the counter, so skipped balance and total lines do not sway the day-first
  // reading.
  const auto emit = [&](const std::string& date_text, const std::string& date,
                        const std::string& amount_text, const std::string& description,
                        const std::string& dated_line, const std::string* continuation) {
    order.see(date_text);
    rows.push_back({date_text, date, amount_text, description, dated_line,
                    continuation ? std::optional(*continuation) : std::nullopt});
  };
  const auto skipped = [](const std::string& description) {
    return detail::is_non_tx_row(description) || is_inter_portal_transfer(description);
  };

  const Regex& date_only = detail::GENERIC_PDF_DATE_ONLY_RE();
  const Regex& date_prefix = detail::GENERIC_PDF_DATE_PREFIX_RE();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto amounts = amount_re().find_all(line);

    if (const auto only = date_only.match(line)) {
      // A date-only line counts only with no amount of its own and a next line that ends with an
      // amount.
      if (!amounts.empty() || i + 1 >= lines.size()) continue;
      const std::string& next = lines[i + 1];
      const auto next_amounts = amount_re().find_all(next);
      if (next_amounts.empty() || !ends_line(next, next_amounts.back())) continue;
      const std::string date_text = text::trim(*only->group(1));
      const auto date = detail::parse_short_or_full_date(date_text, year);
      if (!date) continue;
      const Match* chosen = &next_amounts.back();
      if (next_amounts.size() >= 2 &&
          balance_follows(next, next_amounts[next_amounts.size() - 2], *chosen)) {
        chosen = &next_amounts[next_amounts.size() - 2];
      }
      const std::string description =
          clean_description(std::string_view(next).substr(0, chosen->start()));
      if (!skipped(description)) emit(date_text, *date, chosen->str(), description, line, &next);
      // The amount line is used up even when its description was skipped, but not when the date
      // fails to parse.
      ++i;  // the amount line belongs to this row
      continue;
    }

    const auto prefixed = date_prefix.match(line);
    if (!prefixed || amounts.empty() || !ends_line(line, amounts.back())) continue;
    const std::string date_text = text::trim(*prefixed->group(1));
    const auto date = detail::parse_short_or_full_date(date_text, year);
    if (!date) continue;
    const std::string rest = text::trim(prefixed->group(2).value_or(""));

    const Match& last = amounts.back();
    const Match* chosen = &last;
    std::string description;
    // When a balance follows, the description is the text before the transaction amount with the
    // date prefix matched again and removed; if that match fails, the whole rest is used.
    if (amounts.size() >= 2 && balance_follows(line, amounts[amounts.size() - 2], last)) {
      chosen = &amounts[amounts.size() - 2];
      const std::string before = text::trim(std::string_view(line).substr(0, chosen->start()));
      const auto again = date_prefix.match(before);
      description = again ? again->group(2).value_or("") : rest;
    } else {
      // Otherwise the description is rest cut at the last occurrence of the amount text; when that
      // text is absent or at position 0, or the cut leaves only spaces, the whole rest is kept.
      const size_t at = rest.rfind(last.str());
      description = (at == std::string::npos || at == 0) ? rest : rest.substr(0, at);
      if (text::trim(description).empty()) description = rest;
    }
    description = clean_description(description);
    if (!skipped(description)) emit(date_text, *date, chosen->str(), description, line, nullptr);
  }
  // A d/d/yyyy date reads as a real day both ways when both numbers are at most 12.
  const bool day_first = order.order_says_day_first();
  for (PdfRow& row : rows) {
    if (day_first)
      row.date =
          detail::parse_short_or_full_date(detail::day_first_iso(row.date_text), year).value();
    // The either-way flag comes from the whole statement, so it is the same for every row.
    sink(pdf_transaction(statement, row, order.either_way()));
  }
}

void load_generic_pdf(const fs::path& path, const Sink& sink) {
  // The text is taken in "layout" mode, which keeps columns apart with runs of spaces, the form
  // balance_follows and clean_description expect.
  load_generic_pdf_text(detail::pdftotext_mode(path, "layout"), path, sink);
}

}  // namespace dkt
