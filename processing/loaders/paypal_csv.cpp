/*
 * Loads PayPal activity CSVs in two passes over the same statement text. The first pass reads only
 * the Date cells, into one PaypalDateOrder per reading thread kept in a mutex-guarded deque. These
 * orders are merged to choose day-first or month-first and to flag an ambiguous file. The second
 * pass filters rows by status and type, then parses dates with the chosen layout first.
 * paypal_parse_date falls back through the other numeric layouts and finally to parse_date.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "processing/loaders/csv_frame.hpp"
#include "processing/loaders/institution_csv.hpp"
#include "processing/storage/statement_text.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace detail {

void PaypalDateOrder::see(const std::string& cell) {
  static const text::Regex slashed("^\\s*(\\d{1,2})/(\\d{1,2})/\\d{4}\\s*$");
  const auto m = slashed.match(cell);
  if (!m) return;
  // Only a first number above 12 proves day-first ("25/03/YYYY"), and only a second number above
  // 12 proves month-first. "05/06/YYYY" proves neither, and cells not in the d/d/YYYY shape are
  // ignored.
  if (std::atoi(m->group(1)->c_str()) > 12) day_first_seen_ = true;
  if (std::atoi(m->group(2)->c_str()) > 12) month_first_seen_ = true;
}

// Plain ORs, so merging the per-thread orders gives the same result in any order.
PaypalDateOrder& PaypalDateOrder::operator+=(const PaypalDateOrder& other) {
  day_first_seen_ = day_first_seen_ || other.day_first_seen_;
  month_first_seen_ = month_first_seen_ || other.month_first_seen_;
  return *this;
}

PaypalDateFormat PaypalDateOrder::format() const {
  // Month-first is chosen only with evidence for it and none against. No evidence either way gives
  // day-first; evidence for both also gives day-first, flagged ambiguous.
  if (month_first_seen_ && !day_first_seen_) return {"%m/%d/%Y", false};
  return {"%d/%m/%Y", day_first_seen_ && month_first_seen_};
}

PaypalDateFormat detect_paypal_date_format(const std::vector<std::string>& cells) {
  PaypalDateOrder order;
  for (const auto& cell : cells) order.see(cell);
  return order.format();
}

namespace {

// The numeric layouts the export has used: day and month of one or two digits, a four-digit
// year, and a real calendar day.
std::optional<std::string> parse_with(std::string_view cell, std::string_view format) {
  struct Layout {
    std::string_view format;
    text::Regex re;
    int year, month, day;  // group numbers
  };
  // Both slash layouts share one pattern and differ only in which group is the day and which is
  // the month.
  static const Layout layouts[] = {
      {"%d/%m/%Y", text::Regex("([0-9]{1,2})/([0-9]{1,2})/([0-9]{4})"), 3, 2, 1},
      {"%m/%d/%Y", text::Regex("([0-9]{1,2})/([0-9]{1,2})/([0-9]{4})"), 3, 1, 2},
      {"%Y-%m-%d", text::Regex("([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})"), 1, 2, 3},
      {"%d-%m-%Y", text::Regex("([0-9]{1,2})-([0-9]{1,2})-([0-9]{4})"), 3, 2, 1},
  };
  for (const auto& layout : layouts) {
    if (layout.format != format) continue;
    const auto m = layout.re.full_match(cell);
    // The whole trimmed cell must match, and a cell in another layout yields none here instead of
    // trying the next layout.
    if (!m) return std::nullopt;
    const int y = std::atoi(m->group(layout.year)->c_str());
    const unsigned mo = static_cast<unsigned>(std::atoi(m->group(layout.month)->c_str()));
    const unsigned d = static_cast<unsigned>(std::atoi(m->group(layout.day)->c_str()));
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                          std::chrono::day(d)};
    // Rejects impossible dates such as 31/02 or a month of 0 or 13, so the caller moves on to its
    // next layout.
    if (!ymd.ok()) return std::nullopt;
    // The year has four digits and the month and day at most two, so the ten-character result
    // fits.
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", y, mo, d);
    return std::string(out);
  }
  return std::nullopt;
}

}  // namespace

std::string paypal_parse_date(std::string_view cell, std::string_view preferred) {
  const std::string trimmed = text::trim(cell);
  if (trimmed.empty()) return "";
  // Example: preferred "%d/%m/%Y" gives the order d/m/Y, Y-m-d, d-m-Y, m/d/Y. So "03/25/YYYY"
  // fails as day-first and is then read as month-first.
  std::vector<std::string_view> order = {preferred};
  for (std::string_view f : {"%Y-%m-%d", "%d-%m-%Y", "%m/%d/%Y", "%d/%m/%Y"}) {
    if (f != preferred) order.push_back(f);
  }
  for (auto format : order) {
    if (auto date = parse_with(trimmed, format)) return *date;
  }
  // A cell that no layout accepts goes to parse_date, which throws on shapes it does not know.
  return parse_date(trimmed);
}

}  // namespace detail

void load_paypal(const fs::path& path, Json* notes, const Sink& sink) {
  // The date format is decided over the whole file: a first pass reads the dates alone, on
  // each reading thread into an order of its own.
  StatementText statement(path);
  const detail::HeaderAt at = detail::find_csv_header(statement.text(), {"Date", "Name"});
  const std::string_view text = statement.text().substr(at.offset);
  std::mutex orders_mutex;
  // A deque, because emplace_back leaves earlier elements in place, so the pointers handed to row
  // functions stay valid while other frames add their own.
  std::deque<detail::PaypalDateOrder> orders;
  detail::each_record(
      text, false, [](Transaction&&) {},
      [&](const detail::CsvFrame&) -> detail::RowFn {
        std::lock_guard lock(orders_mutex);
        // The lock covers only the append; afterwards each row function writes only to its own
        // order.
        detail::PaypalDateOrder* order = &orders.emplace_back();
        return [order](const csv::Record& rec, const Sink&) {
          if (const std::string* cell = rec.find("Date")) order->see(*cell);
        };
      },
      // The rows are read again below: this pass tells only of its scan.
      at.line, detail::kRowPieceBytes, {[&] { statement.scanned(); }, {}});
  detail::PaypalDateOrder order;
  for (const auto& o : orders) order += o;
  const detail::PaypalDateFormat format = order.format();
  // `notes` may be null; the ambiguous case then still falls back to day-first, with no entry
  // recorded.
  if (format.ambiguous && notes) {
    notes->push_back(Json{{"file", path.filename().string()},
                          {"message",
                           "PayPal date format ambiguous (rows with both day > 12 and month > 12 "
                           "detected) \u2014 defaulted to DD/MM/YYYY. Verify month assignments in "
                           "the dashboard."}});
  }

  // The empty status keeps rows whose Status cell is blank.
  static const std::string_view kept_statuses[] = {"completed", "approved", ""};
  static const std::string_view skipped_types[] = {
      "general card deposit", "bank deposit", "general withdrawal",
      "credit to bank",       "transfer",     "add funds from a bank account"};
  const std::string source_file = path.filename().string();
  const auto make_row = [&](const detail::CsvFrame& frame) -> detail::RowFn {
    return [&, helpers = detail::RowHelpers()](const csv::Record& rec, const Sink& out) mutable {
      const std::string status = text::to_lower(text::trim(rec.str("Status")));
      if (std::find(std::begin(kept_statuses), std::end(kept_statuses), status) ==
          std::end(kept_statuses)) {
        return;
      }
      const std::string type = text::to_lower(text::trim(rec.str("Type")));
      bool moves_money_only = false;
      // Matched as substrings of the lower-cased type, so "transfer" drops any type that contains
      // that word.
      for (auto word : skipped_types) {
        if (type.find(word) != std::string::npos) moves_money_only = true;
      }
      if (moves_money_only) return;

      detail::RowOut row;
      row.date = detail::paypal_parse_date(rec.str("Date"), format.preferred);
      // Negated, so a negative amount in the file becomes positive money out. Gross and Net are
      // read only when first_present finds no Amount.
      row.amount = -detail::cell_amount(
          detail::first_present(rec, {"Amount", "Gross", "Net"}).value_or("0"));
      const std::string description =
          text::trim(detail::first_present(rec, {"Name", "Description"}).value_or(""));
      if (helpers.is_transfer(description)) return;
      const std::string currency = text::to_upper(text::trim(rec.str("Currency")));
      row.portal = "paypal";
      // Example: "" or "CAD" gives "paypal", and "USD" gives "paypal-usd".
      row.account =
          currency.empty() || currency == "CAD" ? "paypal" : "paypal-" + text::to_lower(currency);
      const std::string& key = helpers.vendor_key(description);
      row.vendor_key = key.empty() ? "paypal" : key;
      // id_text stays the description even when it is empty, while the shown vendor text falls
      // back to the Type cell and then to "PayPal".
      if (!description.empty()) {
        row.vendor_raw = description;
      } else {
        row.vendor_raw = detail::first_present(rec, {"Type"}).value_or("PayPal");
      }
      row.id_text = description;
      out(detail::make_transaction(std::move(row), source_file, detail::raw_row(frame, rec)));
    };
  };
  // The second pass reads the same text from the header line, now with the real sink and with
  // progress measured from the header's offset.
  detail::each_record(text, false, sink, make_row, at.line, detail::kRowPieceBytes,
                      detail::progress_of(statement, at.offset));
}

}  // namespace dkt
