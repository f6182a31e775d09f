#include "processing/loaders/csv_frame.hpp"

#include <algorithm>

#include "processing/text/utf8.hpp"

namespace dkt::detail {

std::string find_csv_header(std::string_view text,
                            std::initializer_list<std::string_view> markers) {
  std::vector<std::string> wanted;
  for (auto m : markers) wanted.push_back(text::to_lower(m));
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = text::to_lower(text.substr(start, end - start));
    const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return line.find(w) != std::string::npos;
    });
    if (all) return std::string(text.substr(start));
    start = end + 1;
  }
  return std::string(text);
}

bool CsvFrame::has_column(std::string_view name) const {
  return keys && std::find(keys->begin(), keys->end(), name) != keys->end();
}

CsvFrame frame_from_text(std::string_view text, bool trim_keys) {
  CsvFrame frame;
  std::vector<csv::Row> rows = csv::read_rows(text);
  auto keys = std::make_shared<std::vector<std::string>>();
  if (!rows.empty()) {
    frame.header = rows.front();
    for (const auto& name : frame.header) keys->push_back(trim_keys ? text::trim(name) : name);
  }
  frame.keys = keys;
  frame.records = csv::records(*frame.keys, std::move(rows), 1);
  return frame;
}

CsvFrame read_csv_frame(const fs::path& path, std::initializer_list<std::string_view> markers) {
  return frame_from_text(find_csv_header(read_text_smart(path), markers));
}

Json raw_row(const CsvFrame& frame, const csv::Record& record) {
  Json raw = Json::object();
  for (size_t k = 0; k < frame.header.size(); ++k) {
    const auto& value = record.values[k];
    raw[frame.header[k]] = value ? Json(*value) : Json(nullptr);
  }
  return raw;
}

std::optional<std::string> first_present(const csv::Record& record,
                                         std::initializer_list<std::string_view> columns) {
  for (auto column : columns) {
    auto value = record.get(column);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::string first_non_blank(const csv::Record& record,
                            std::initializer_list<std::string_view> columns) {
  for (auto column : columns) {
    auto value = record.get(column);
    if (!value) continue;
    std::string trimmed = text::trim(*value);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

std::string clean_description(std::string_view text) {
  std::string s = text::trim(text);
  const size_t first = s.find_first_not_of('"');
  if (first == std::string::npos) return "";
  const size_t last = s.find_last_not_of('"');
  return s.substr(first, last - first + 1);
}

const std::string& RowHelpers::vendor_key(const std::string& description) {
  auto it = vendor_keys_.find(description);
  if (it == vendor_keys_.end()) {
    it = vendor_keys_.emplace(description, normalize_vendor(description)).first;
  }
  return it->second;
}

bool RowHelpers::is_transfer(const std::string& description) {
  auto it = transfers_.find(description);
  if (it == transfers_.end()) {
    it = transfers_.emplace(description, is_inter_portal_transfer(description)).first;
  }
  return it->second;
}

const std::string& RowHelpers::date(const std::string& cell) {
  auto it = dates_.find(cell);
  if (it == dates_.end()) it = dates_.emplace(cell, parse_date(cell)).first;
  return it->second;
}

Transaction make_transaction(RowOut&& row, const fs::path& path, Json&& raw) {
  Transaction tx;
  tx.id = row.id.empty()
              ? Transaction::make_id(row.portal, row.account, row.date, row.amount, row.id_text)
              : std::move(row.id);
  tx.date = std::move(row.date);
  tx.vendor_raw = std::move(row.vendor_raw);
  tx.vendor_key = std::move(row.vendor_key);
  tx.amount = round2(row.amount);
  tx.portal = std::move(row.portal);
  tx.account = std::move(row.account);
  tx.source_file = path.filename().string();
  tx.raw = std::move(raw);
  tx.account_last4 = std::move(row.account_last4);
  return tx;
}

}  // namespace dkt::detail
