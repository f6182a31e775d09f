#include "processing/loaders/generic_csv.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "processing/loaders/csv.hpp"
#include "processing/loaders/csv_dialect.hpp"
#include "processing/loaders/csv_frame.hpp"
#include "processing/loaders/detect.hpp"
#include "processing/loaders/slash_dates.hpp"
#include "processing/storage/statement_text.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"
#include "processing/threads/work_pool.hpp"

namespace dkt {

namespace {

constexpr size_t kHeaderSearchLines = 15;
constexpr size_t kFallbackDescLength = 120;

// The header row is the first early line that names a date column and has a delimiter;
// banks put titles and account details above it.
size_t header_offset(std::string_view text) {
  size_t start = 0;
  for (size_t n = 0; n < kHeaderSearchLines && start <= text.size(); ++n) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // A line too long for a record is no header, and is not copied to be asked.
    if (end - start <= csv::kMaxRecordBytes &&
        detail::is_date_header_line(text.substr(start, end - start)))
      return start;
    start = end + 1;
  }
  return 0;
}

// A record as a row keyed by trimmed column name: a name that occurs twice is one column
// holding the later cell, cells past the header's width are dropped and missing cells are "".
struct Shape {
  std::vector<std::string> headers;
  std::vector<size_t> target;  // each header cell's column

  explicit Shape(const csv::Row& header) {
    std::unordered_map<std::string, size_t> index;
    target.reserve(header.size());
    for (const auto& raw_name : header) {
      std::string name = text::trim(raw_name);
      const auto [it, inserted] = index.try_emplace(name, headers.size());
      if (inserted) headers.push_back(std::move(name));
      target.push_back(it->second);
    }
  }
  // The cell the row would hold in column `col`, without making the row.
  const std::string& cell(const csv::Row& cells, size_t col) const {
    static const std::string none;
    for (size_t c = std::min(cells.size(), target.size()); c-- > 0;)
      if (target[c] == col) return cells[c];
    return none;
  }
  detail::GenericRow row_of(csv::Row& cells) const {
    detail::GenericRow row(headers.size());
    for (size_t c = 0; c < cells.size() && c < target.size(); ++c) {
      row[target[c]] = std::move(cells[c]);
    }
    return row;
  }
};

// Names are unique in a Shape, so the object is built without a per-key search, which would
// make a file with thousands of columns quadratic.
Json row_object(const std::vector<std::string>& headers, const detail::GenericRow& row) {
  Json::object_t object;
  auto& entries = static_cast<Json::object_t::Container&>(object);
  entries.reserve(headers.size());
  for (size_t c = 0; c < headers.size(); ++c) entries.emplace_back(headers[c], row[c]);
  return Json(std::move(object));
}

bool is_dropped_status(std::string_view cell) {
  static const std::unordered_set<std::string> dropped = {
      "pending", "cancelled", "canceled", "failed",   "declined",
      "void",    "voided",    "reversed", "rejected", "incomplete"};
  return dropped.count(text::to_lower(text::trim(cell))) > 0;
}

// Column positions of the mapping, resolved once for the row loop.
struct Columns {
  size_t date = 0;
  std::optional<size_t> amount, debit, credit, status;
  bool amount_is_money_out = false;
  std::vector<size_t> desc;
  std::vector<bool> mapped;
};

Columns resolve(const Json& mapping, const std::vector<std::string>& headers) {
  std::unordered_map<std::string_view, size_t> index;
  for (size_t c = 0; c < headers.size(); ++c) index.emplace(headers[c], c);
  Columns cols;
  cols.mapped.assign(headers.size(), false);
  auto column = [&](const std::string& name) {
    const size_t c = index.at(name);
    cols.mapped[c] = true;
    return c;
  };
  auto optional_column = [&](const char* key) -> std::optional<size_t> {
    if (!mapping.contains(key)) return std::nullopt;
    return column(mapping.at(key).get<std::string>());
  };
  cols.date = column(mapping.at("date_col").get<std::string>());
  cols.amount = optional_column("amount_col");
  cols.amount_is_money_out = cols.amount && detail::is_money_out_column(headers[*cols.amount]);
  cols.debit = optional_column("debit_col");
  cols.credit = optional_column("credit_col");
  cols.status = optional_column("status_col");
  optional_column("account_col");
  if (mapping.contains("desc_cols")) {
    for (const auto& name : mapping.at("desc_cols"))
      cols.desc.push_back(column(name.get<std::string>()));
  }
  return cols;
}

std::optional<std::string> row_date(const std::string& cell, bool day_first) {
  static const text::Regex iso_with_time(R"(^(\d{4}-\d{1,2}-\d{1,2})[T ])");
  std::string date = text::trim(cell);
  if (date.empty()) return std::nullopt;
  if (const auto m = iso_with_time.match(date)) date = *m->group(1);
  if (day_first) date = detail::day_first_iso(date);
  try {
    return parse_date(date);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

std::optional<double> row_amount(const Columns& cols, const detail::GenericRow& row) {
  if (cols.debit && cols.credit) {
    auto side = [&](size_t c) {
      return text::trim(row[c]).empty() ? 0.0 : std::fabs(parse_amount(std::string_view(row[c])));
    };
    return side(*cols.debit) - side(*cols.credit);
  }
  const std::string& cell = row[*cols.amount];
  if (text::trim(cell).empty()) return std::nullopt;
  const double value = parse_amount(std::string_view(cell));
  if (cols.amount_is_money_out) return std::fabs(value);
  // A signed amount column shows money out as negative numbers; ours is positive.
  return -value;
}

std::string row_description(const Columns& cols, const detail::GenericRow& row) {
  std::string desc;
  std::unordered_set<std::string> seen;
  for (size_t c : cols.desc) {
    std::string value = text::trim(row[c]);
    if (value.empty() || !seen.insert(text::to_lower(value)).second) continue;
    if (!desc.empty()) desc += " - ";
    desc += value;
  }
  if (!desc.empty()) return desc;
  size_t length = 0;
  for (size_t c = 0; c < row.size() && length <= kFallbackDescLength; ++c) {
    if (cols.mapped[c]) continue;
    const std::string value = text::trim(row[c]);
    if (value.empty()) continue;
    if (!desc.empty()) {
      desc += ' ';
      ++length;
    }
    desc += value;
    length += text::cp_count(value);
  }
  if (!desc.empty()) return text::cp_prefix(desc, kFallbackDescLength);
  return "Unknown transaction";
}

bool is_blank_text(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!text::is_space(text::next_cp(text, i))) return false;
  }
  return true;
}

}  // namespace

// A long file is read a piece at a time, in three passes: the first rows judge the columns,
// the date column says how slash dates read (slash_dates.hpp), and then the rows become
// transactions. No pass holds more than a few pieces' rows.
void load_generic_csv(const fs::path& path, const Sink& sink) {
  StatementText statement(path);
  const std::string_view content = statement.text();
  if (is_blank_text(content)) return;
  const size_t offset = header_offset(content);
  const std::string_view body = content.substr(offset);
  // Lines are numbered as the file numbers them, the lines above the header counted.
  const size_t header_line =
      1 + static_cast<size_t>(std::count(content.begin(), content.begin() + offset, '\n'));
  // Without a second line there is no data row; a huge single-line file then costs no parse.
  const size_t line_end = body.find('\n');
  if (line_end == std::string_view::npos || is_blank_text(body.substr(line_end + 1))) return;
  const csv::Dialect dialect = detail::sniff_csv_dialect(body);
  csv::Piece rest;
  const std::optional<csv::Row> header = csv::first_row(body, rest, dialect, header_line);
  if (!header || header->empty()) return;
  // The whole text is checked here, before the first row.
  const std::vector<csv::Piece> pieces =
      csv::cut_records(rest.text, detail::kRowPieceBytes, dialect, rest.first_line);
  statement.scanned();
  const Shape shape(*header);
  auto each_row = [&](size_t k, const auto& take) {
    csv::for_each_row_of(
        pieces[k], [&](csv::Row& cells) { take(shape.row_of(cells)); }, dialect);
  };

  std::vector<detail::GenericRow> sample;
  for (size_t k = 0; k < pieces.size() && sample.size() < detail::kGenericSampleRows; ++k)
    each_row(k, [&](detail::GenericRow&& row) { sample.push_back(std::move(row)); });
  if (sample.empty()) return;
  const Json mapping = detail::pick_generic_columns(shape.headers, sample);
  if (!mapping.contains("date_col") ||
      (!mapping.contains("amount_col") && !mapping.contains("debit_col"))) {
    return;
  }
  const Columns cols = resolve(mapping, shape.headers);
  const std::string file_name = path.filename().string();
  const auto guess = detail::detect_generic_institution(content, file_name);
  const std::string account = guess.kind.empty() ? detail::file_name_account(path) : guess.kind;

  std::vector<detail::SlashDates> orders(pieces.size());
  ordered_work(
      pieces.size(), 2 * work_threads(),
      [&](size_t, size_t k) {
        csv::for_each_row_of(
            pieces[k], [&](csv::Row& cells) { orders[k].see(shape.cell(cells, cols.date)); },
            dialect);
      },
      [](size_t) {});
  detail::SlashDates order;
  for (const detail::SlashDates& o : orders) order += o;
  const bool day_first = order.day_first();
  const bool either_way = order.either_way();
  statement.scanned();

  const auto convert = [&](size_t, size_t k, const Sink& out) {
    each_row(k, [&](const detail::GenericRow& row) {
      if (cols.status && is_dropped_status(row[*cols.status])) return;
      const auto date = row_date(row[cols.date], day_first);
      if (!date) return;
      const auto amount = row_amount(cols, row);
      if (!amount) return;
      std::string description = row_description(cols, row);
      if (detail::is_non_tx_row(description) || is_inter_portal_transfer(description)) return;

      Transaction tx;
      tx.id = Transaction::make_id("generic", account, *date, *amount, description);
      tx.date = *date;
      tx.vendor_key = normalize_vendor(description);
      if (tx.vendor_key.empty()) tx.vendor_key = "unknown";
      tx.vendor_raw = std::move(description);
      tx.amount = round2(*amount);
      tx.portal = "generic";
      tx.account = account;
      tx.source_file = file_name;
      tx.raw = Json::object();
      tx.raw["_generic_mapping"] = mapping;
      tx.raw["original_row"] = row_object(shape.headers, row);
      tx.institution_name = guess.institution;
      tx.account_from_name = guess.kind.empty();
      tx.dates_either_way = either_way;
      out(std::move(tx));
    });
  };
  detail::ordered_rows(pieces.size(), convert, sink, [&](size_t k) {
    statement.passed(
        static_cast<size_t>(pieces[k].text.data() + pieces[k].text.size() - content.data()));
  });
}

}  // namespace dkt
