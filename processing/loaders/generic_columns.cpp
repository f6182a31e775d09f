// Column meaning for the generic CSV loader: which column holds the date, the money, the
// status, the account and the description, judged from the header words and the first rows.

#include <algorithm>
#include <span>

#include "processing/loaders/detect.hpp"
#include "processing/loaders/generic_csv.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt::detail {

namespace {

// Header words match as lower-case substrings (header_matches_any), so short words such as "name"
// or "type" also hit longer headers; every unclaimed column whose header holds one becomes a
// description column, in header order.
const std::vector<std::string_view> kDescWords = {
    "description", "memo", "narrative",   "details",   "merchant", "vendor",
    "payee",       "name", "particulars", "reference", "type"};
// A header holding a debit word marks a money-out column only when it holds no credit word as well
// (is_money_out_column); the first money candidate so named is the debit side of a pair.
const std::vector<std::string_view> kDebitWords = {"debit", "withdraw", "withdrawal",
                                                   "out",   "charge",   "payment",
                                                   "spend", "paid out", "money out"};
// "in" matches as a substring, so any header with those two letters, "Running Balance" among them,
// reads as a credit side; this is why balance headers are kept out of the money candidates.
const std::vector<std::string_view> kCreditWords = {"credit",  "deposit",  "in",    "received",
                                                    "paid in", "money in", "inflow"};
const std::vector<std::string_view> kStatusWords = {"status", "state"};
const std::vector<std::string_view> kAccountWords = {"account number", "account #", "account no",
                                                     "card number",    "card #",    "account"};
// Among money candidates, the first column whose header holds one of these words is the single
// amount column; only when none does are the sample scores compared.
const std::vector<std::string_view> kAmountNameWords = {"amount", "value", "transaction"};
const std::vector<std::string_view> kBalanceWords = {"balance"};

// Share of non-blank sample cells that must pass looks_like_date or looks_like_amount: 18 of 25 is
// 0.72 and passes, while 17 of 25 is 0.68 and fails.
constexpr double kMinScore = 0.7;

bool is_blank(std::string_view cell) {
  return text::trim(cell).empty();
}

// Any one of these characters in any sample cell sets ColumnStats::money_marks, so a column of
// bare digits such as reference numbers never becomes a money candidate, whatever its amount
// score.
bool has_money_mark(std::string_view cell) {
  static const std::vector<std::string_view> marks = {".", "-", "(", ")", ",", "$", "€", "£"};
  return std::any_of(marks.begin(), marks.end(),
                     [&](std::string_view m) { return cell.find(m) != std::string_view::npos; });
}

// What the sample says about one column.
struct ColumnStats {
  // Cells that are not blank after trimming; the divisor of both scores.
  size_t non_blank = 0;
  double date_score = 0.0;
  double amount_score = 0.0;
  // True when any sample cell of the column holds a money mark.
  bool money_marks = false;
  // Letters over all code points of all cells, blank cells included; this and total_length rank
  // description columns when no header names one.
  double letter_share = 0.0;
  size_t total_length = 0;
};

// Reads row[col] for every sample row, so each GenericRow must hold one cell per header.
ColumnStats column_stats(std::span<const GenericRow> sample, size_t col) {
  ColumnStats s;
  size_t dates = 0;
  size_t amounts = 0;
  size_t letters = 0;
  for (const auto& row : sample) {
    const std::string& cell = row[col];
    // next_cp moves i past one code point, so total_length and letters count code points, not
    // bytes.
    for (size_t i = 0; i < cell.size();) {
      letters += text::is_letter(text::next_cp(cell, i)) ? 1 : 0;
      ++s.total_length;
    }
    s.money_marks = s.money_marks || has_money_mark(cell);
    // A blank cell adds to the length counts but not to either score.
    if (is_blank(cell)) continue;
    ++s.non_blank;
    dates += looks_like_date(cell) ? 1 : 0;
    amounts += looks_like_amount(cell) ? 1 : 0;
  }
  // An all-blank column keeps both scores at 0 and so never passes kMinScore.
  if (s.non_blank > 0) {
    s.date_score = static_cast<double>(dates) / static_cast<double>(s.non_blank);
    s.amount_score = static_cast<double>(amounts) / static_cast<double>(s.non_blank);
  }
  if (s.total_length > 0) {
    s.letter_share = static_cast<double>(letters) / static_cast<double>(s.total_length);
  }
  return s;
}

// The first of `columns` whose name holds one of the words.
std::optional<size_t> first_named(const std::vector<std::string>& headers,
                                  const std::vector<size_t>& columns,
                                  const std::vector<std::string_view>& words) {
  // Columns are tried in the order given, so when several headers match, the earliest candidate
  // wins.
  for (size_t c : columns) {
    if (header_matches_any(headers[c], words)) return c;
  }
  return std::nullopt;
}

}  // namespace

// Accepts year-first dates with an optional time and zone, numeric dates with "/" or "-", eight
// bare digits, "day Month year" and "Month day, year"; unlike looks_like_amount, an empty cell is
// rejected.
bool looks_like_date(std::string_view cell) {
  static const text::Regex date_re(
      R"(^\s*(?:\d{4}[-/]\d{1,2}[-/]\d{1,2}(?:[T ]\d{1,2}:\d{2}(?::\d{2})?(?:[+-]\d{2}:?\d{2}|Z)?)?)"
      R"(|\d{1,2}[-/]\d{1,2}[-/]\d{2,4}|\d{8}|\d{1,2}\s+[A-Za-z]{3,}\s+\d{2,4})"
      R"(|[A-Za-z]{3,}\.?\s+\d{1,2},?\s+\d{2,4})\s*$)");
  const std::string trimmed = text::trim(cell);
  return !trimmed.empty() && date_re.full_match(trimmed).has_value();
}

// Strips currency codes, symbols and parentheses, then one trailing and one leading sign, and then
// allows only digits, commas, periods and spaces, at least one digit among them. For example
// "(1,234.50) USD" becomes "1,234.50" and passes, while "12 abc" fails.
bool looks_like_amount(std::string_view cell) {
  static const text::Regex currency_re(
      R"(\b(USD|CAD|EUR|GBP|JPY|AUD|CHF|HKD|SGD|MXN|BRL|ZAR|CR)\b)");
  std::string s = text::trim(cell);
  if (s.empty()) return true;
  // Upper-casing first lets a lower-case code such as "usd" be stripped as well; letters left over
  // fail the final check anyway.
  s = currency_re.replace_all(text::to_upper(s), "");
  for (std::string_view symbol : {"$", "€", "£", "¥", "(", ")"}) {
    // The search resumes where the erased symbol stood, so repeated or adjacent symbols are all
    // removed.
    for (size_t at = s.find(symbol); at != std::string::npos; at = s.find(symbol, at)) {
      s.erase(at, symbol.size());
    }
  }
  s = text::trim(s);
  // Accepts a trailing minus such as "12.00-"; only one sign is stripped at each end.
  if (!s.empty() && s.back() == '-') s = text::trim(std::string_view(s).substr(0, s.size() - 1));
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    s = text::trim(std::string_view(s).substr(1));
  }
  bool digit = false;
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = text::next_cp(s, i);
    if (cp >= '0' && cp <= '9') {
      digit = true;
    } else if (cp != ',' && cp != '.' && !text::is_space(cp)) {
      return false;
    }
  }
  return digit;
}

// The words must be lower case to match, since only the header is lower-cased.
bool header_matches_any(std::string_view column, std::span<const std::string_view> words) {
  const std::string lower = text::to_lower(column);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool is_money_out_column(std::string_view column) {
  return header_matches_any(column, kDebitWords) && !header_matches_any(column, kCreditWords);
}

Json pick_generic_columns(const std::vector<std::string>& headers,
                          const std::vector<GenericRow>& rows) {
  Json mapping = Json::object();
  if (headers.empty() || rows.empty()) return mapping;
  // Only the first kGenericSampleRows rows are judged, even when more are passed.
  const std::span<const GenericRow> sample(rows.data(), std::min(rows.size(), kGenericSampleRows));
  std::vector<ColumnStats> stats;
  stats.reserve(headers.size());
  for (size_t c = 0; c < headers.size(); ++c) stats.push_back(column_stats(sample, c));

  // The highest date score wins, the earliest column on a tie; when even the best falls below
  // kMinScore there is no usable mapping.
  size_t date_col = 0;
  for (size_t c = 1; c < headers.size(); ++c) {
    if (stats[c].date_score > stats[date_col].date_score) date_col = c;
  }
  if (stats[date_col].date_score < kMinScore) return mapping;
  // A passing column with a date-like header overrides the top scorer: for example, a named column
  // at 0.8 beats an unnamed one at 1.0.
  for (size_t c = 0; c < headers.size(); ++c) {
    if (stats[c].date_score >= kMinScore &&
        header_matches_any(headers[c], GENERIC_DATE_HEADER_TOKENS)) {
      date_col = c;
      break;
    }
  }

  // A running balance is never a transaction's amount; taken as one (or as the credit side of
  // a pair, "Running Balance" holding the credit word "in") it would invent large amounts.
  std::vector<size_t> money;
  // Money candidates: every column except the date column with an amount score of at least
  // kMinScore, some money mark, and no "balance" in its header.
  for (size_t c = 0; c < headers.size(); ++c) {
    if (c != date_col && stats[c].amount_score >= kMinScore && stats[c].money_marks &&
        !header_matches_any(headers[c], kBalanceWords)) {
      money.push_back(c);
    }
  }
  // Returns before "date_col" is written, so a file without money columns still yields an empty
  // object.
  if (money.empty()) return mapping;
  mapping["date_col"] = headers[date_col];
  std::vector<bool> claimed(headers.size(), false);
  claimed[date_col] = true;

  const auto debit = first_named(headers, money, kDebitWords);
  const auto credit = first_named(headers, money, kCreditWords);
  bool paired = false;
  // One header can hold both a debit and a credit word and be found as both, so only two distinct
  // columns can form a pair.
  if (debit && credit && *debit != *credit) {
    size_t one_sided = 0;
    for (const auto& row : sample) {
      one_sided += is_blank(row[*debit]) != is_blank(row[*credit]) ? 1 : 0;
    }
    // Paired when at least half the sample rows, and at least one, have exactly one of the two
    // cells blank; 25 rows need 12, and a single row needs 1.
    paired = one_sided >= std::max<size_t>(1, sample.size() / 2);
  }
  if (paired) {
    mapping["debit_col"] = headers[*debit];
    mapping["credit_col"] = headers[*credit];
    claimed[*debit] = claimed[*credit] = true;
  } else {
    // Without a named amount column, the highest amount score wins, then more non-blank cells; the
    // comparison is strict, so the earliest column keeps a full tie.
    auto amount = first_named(headers, money, kAmountNameWords);
    if (!amount) {
      amount = money.front();
      for (size_t c : money) {
        const auto& best = stats[*amount];
        if (stats[c].amount_score > best.amount_score ||
            (stats[c].amount_score == best.amount_score && stats[c].non_blank > best.non_blank)) {
          amount = c;
        }
      }
    }
    mapping["amount_col"] = headers[*amount];
    claimed[*amount] = true;
  }

  std::vector<size_t> unclaimed;
  // Rebuilt after each claim so that later name lookups never take a column already given a role.
  auto refresh_unclaimed = [&] {
    unclaimed.clear();
    for (size_t c = 0; c < headers.size(); ++c) {
      if (!claimed[c]) unclaimed.push_back(c);
    }
  };
  refresh_unclaimed();
  // Status is claimed before account, so a header holding both words becomes the status column.
  if (const auto status = first_named(headers, unclaimed, kStatusWords)) {
    mapping["status_col"] = headers[*status];
    claimed[*status] = true;
    refresh_unclaimed();
  }
  if (const auto account = first_named(headers, unclaimed, kAccountWords)) {
    mapping["account_col"] = headers[*account];
    claimed[*account] = true;
    refresh_unclaimed();
  }
  // With no column left, "desc_cols" is absent; the CSV loader's row_description then finds no
  // unmapped cell and names the row "Unknown transaction".
  if (unclaimed.empty()) return mapping;

  Json desc = Json::array();
  for (size_t c : unclaimed) {
    if (header_matches_any(headers[c], kDescWords)) desc.push_back(headers[c]);
  }
  if (desc.empty()) {
    // With no named description column, the unclaimed column with the highest letter share wins,
    // then the longer text; a full tie keeps the earliest column.
    size_t best = unclaimed.front();
    for (size_t c : unclaimed) {
      if (stats[c].letter_share > stats[best].letter_share ||
          (stats[c].letter_share == stats[best].letter_share &&
           stats[c].total_length > stats[best].total_length)) {
        best = c;
      }
    }
    desc.push_back(headers[best]);
  }
  mapping["desc_cols"] = std::move(desc);
  return mapping;
}

}  // namespace dkt::detail
