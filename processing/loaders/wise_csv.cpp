/*
 * Reads Wise CSV exports under either column naming into transactions. Each record is wrapped in a
 * WiseRow that finds cells by case-insensitive name. The row is then filtered on its status,
 * dated, and given an amount, currency, description and account. wise_split_currency separates a
 * trailing currency code from an amount cell. each_csv_record drives the reading and calls the
 * per-frame row function that make_row builds.
 */
#include <algorithm>
#include <array>
#include <map>

#include "processing/loaders/csv_frame.hpp"
#include "processing/loaders/institution_csv.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace detail {

namespace {

// Codes recognised after a space or alone in an amount cell; any other code stays in the text
// given to cell_amount.
constexpr std::array<std::string_view, 32> WISE_CURRENCIES = {
    "USD", "CAD", "GBP", "EUR", "JPY", "AUD", "INR", "PKR", "NZD", "CHF", "SGD",
    "HKD", "AED", "MXN", "BRL", "ZAR", "SEK", "NOK", "DKK", "PLN", "TRY", "CNY",
    "KRW", "THB", "IDR", "PHP", "MYR", "VND", "HUF", "CZK", "RON", "ILS"};

// The two generations of the export name their columns differently and in any case; a row
// is looked up by trimmed lower-case name (of two equal names, the later column wins).
class WiseRow {
 public:
  WiseRow(const std::vector<std::string>& header, const csv::Record& rec) {
    for (size_t k = 0; k < header.size(); ++k) {
      std::string name = text::to_lower(text::trim(header[k]));
      if (name.empty()) continue;
      // Headers that trim to empty are skipped. The map stores the pointers rec.value returns and
      // pick reads through them later, so a WiseRow is used only within the call that holds rec.
      cells_[name] = rec.value(k);
    }
  }

  std::string pick(std::initializer_list<std::string_view> names) const {
    for (auto name : names) {
      auto it = cells_.find(text::to_lower(text::trim(name)));
      // A missing or null cell, or one that trims to empty, moves on to the next name, so the
      // first non-blank of the alternative columns wins.
      if (it == cells_.end() || !it->second) continue;
      std::string value = text::trim(*it->second);
      if (!value.empty()) return value;
    }
    return "";
  }

 private:
  std::map<std::string, const std::string*> cells_;
};

// The statement export writes "24-08-2020", which parse_date does not read, so the numeric
// layouts are tried first, in the order the PayPal reader uses.
std::string wise_parse_date(std::string_view cell) {
  return paypal_parse_date(cell, "%Y-%m-%d");
}

}  // namespace

std::pair<double, std::string> wise_split_currency(std::string_view amount_text) {
  const std::string s = text::trim(amount_text);
  if (s.empty()) return {0.0, ""};
  for (auto code : WISE_CURRENCIES) {
    // The code must follow a space: "12.50 USD" gives 12.50 and "USD", while "12.50USD" matches no
    // code.
    const std::string suffix = " " + std::string(code);
    const bool ends = s.size() >= suffix.size() &&
                      s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (ends || s == code) {
      const std::string_view number(s.data(), s.size() - (ends ? suffix.size() : code.size()));
      return {detail::cell_amount(text::trim(number)), std::string(code)};
    }
  }
  // With no known code the whole text is parsed and the code is empty.
  return {detail::cell_amount(s), ""};
}

}  // namespace detail

void load_wise_csv(const fs::path& path, const Sink& sink) {
  const std::string source_file = path.filename().string();
  const auto make_row = [&](const detail::CsvFrame& frame) {
    // Each frame gets its own RowHelpers, held by the mutable lambda, while frame and source_file
    // are captured by reference.
    return [&, helpers = detail::RowHelpers()](const csv::Record& rec, const Sink& out) mutable {
      const detail::WiseRow row_cells(frame.header, rec);
      const std::string status = text::to_lower(row_cells.pick({"Status"}));
      // A row with no status passes, and any status other than these three drops it.
      if (!status.empty() && status != "completed" && status != "outgoing_payment_sent" &&
          status != "received") {
        return;
      }
      const std::string date_cell = row_cells.pick({"Date", "Created on", "Completed at"});
      if (date_cell.empty()) return;

      detail::RowOut row;
      row.date = detail::read_date_before_time(date_cell, detail::wise_parse_date);
      auto [amount, code] = detail::wise_split_currency(
          row_cells.pick({"Amount", "Source amount (after fees)", "Target amount (after fees)"}));
      // The sign is flipped, so 25.00 in the file becomes -25.00.
      row.amount = -amount;
      std::string currency = row_cells.pick({"Currency", "Source currency", "Target currency"});
      if (currency.empty()) currency = code;
      // The currency comes from the currency column, then the amount cell's own code, then "CAD".
      if (currency.empty()) currency = "CAD";

      std::vector<std::string> parts;
      std::vector<std::string> seen;
      for (std::string_view column : {"Description", "Merchant", "Payee Name", "Target name",
                                      "Payer Name", "Source name", "Reference"}) {
        // At most two values are taken, in this column order and compared case-insensitively, so
        // "Shop" and "SHOP" count once.
        if (parts.size() == 2) break;
        std::string value = row_cells.pick({column});
        if (value.empty()) continue;
        std::string lower = text::to_lower(value);
        if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
        seen.push_back(std::move(lower));
        parts.push_back(std::move(value));
      }
      std::string description;
      if (parts.empty()) {
        description = row_cells.pick({"Type", "Direction"});
        if (description.empty()) description = "Wise transaction";
      } else {
        // Two parts join with an em dash, as in "Coffee — Cafe".
        description = parts.size() == 2 ? parts[0] + " \u2014 " + parts[1] : parts[0];
      }
      if (helpers.is_transfer(description)) return;

      row.portal = "wise";
      row.account = "Wise (" + currency + ")";
      row.account_last4 =
          extract_last4(row_cells.pick({"Card Last Four Digits", "Card Last 4", "Card number"}));
      const std::string& key = helpers.vendor_key(description);
      // An empty vendor key becomes "wise".
      row.vendor_key = key.empty() ? "wise" : key;
      row.vendor_raw = std::move(description);
      // The id is built from the description text.
      row.id_text = row.vendor_raw;
      out(detail::make_transaction(std::move(row), source_file, detail::raw_row(frame, rec)));
    };
  };
  detail::each_csv_record(path, {"Date"}, sink, make_row);
}

}  // namespace dkt
