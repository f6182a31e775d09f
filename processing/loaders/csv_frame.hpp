// What the institution CSV loaders share: the header search, the file read as records, cell
// picks, description cleaning, and memoised vendor/transfer/date helpers for repeated cells.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "processing/loaders/csv.hpp"
#include "processing/loaders/loader.hpp"

namespace dkt::detail {

// The text from the first line whose lower-case form holds every marker on; the whole text
// when no line does.
std::string find_csv_header(std::string_view text, std::initializer_list<std::string_view> markers);

// A statement read as CSV against its first record. `header` is kept as written (it keys
// `raw`); `keys` is what lookups use (the same names, or trimmed ones) and stays in place
// when the frame moves, since every record points at it.
struct CsvFrame {
  std::vector<std::string> header;
  std::shared_ptr<const std::vector<std::string>> keys;
  std::vector<csv::Record> records;
  bool has_column(std::string_view name) const;
};
CsvFrame frame_from_text(std::string_view text, bool trim_keys = false);
// read_text_smart, then find_csv_header with the markers, then the frame.
CsvFrame read_csv_frame(const fs::path& path, std::initializer_list<std::string_view> markers);

// The row as read: header name to cell, null where the row was short.
Json raw_row(const CsvFrame& frame, const csv::Record& record);

// First column that exists and whose cell is not "" (spaces count as present).
std::optional<std::string> first_present(const csv::Record& record,
                                         std::initializer_list<std::string_view> columns);
// First column whose trimmed cell is not empty, trimmed; "" when none.
std::string first_non_blank(const csv::Record& record,
                            std::initializer_list<std::string_view> columns);

// parse_amount of a cell's text (a std::string would also convert to Json).
inline double cell_amount(std::string_view cell) {
  return parse_amount(cell);
}

// Trimmed, then double quotes stripped from both ends.
std::string clean_description(std::string_view text);

// Per-file memo of the helpers every row calls, since statements repeat vendors and dates.
class RowHelpers {
 public:
  const std::string& vendor_key(const std::string& description);
  bool is_transfer(const std::string& description);
  // parse_date, throwing the same error for an unrecognised cell.
  const std::string& date(const std::string& cell);

 private:
  std::unordered_map<std::string, std::string> vendor_keys_;
  std::unordered_map<std::string, bool> transfers_;
  std::unordered_map<std::string, std::string> dates_;
};

// The fields every institution loader fills; the rest keep their defaults.
struct RowOut {
  std::string portal;
  std::string account;
  std::string date;
  double amount = 0.0;  // before rounding; also what the id hashes
  std::string id_text;  // the text the id hashes
  std::string vendor_raw;
  std::string vendor_key;
  std::string account_last4;
  std::string id;  // a row's own id; empty means the standard one
};
Transaction make_transaction(RowOut&& row, const fs::path& path, Json&& raw);

}  // namespace dkt::detail
