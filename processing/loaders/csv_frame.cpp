/*
 * Holds the machinery the statement CSV loaders share: finding a header, reading the records under
 * it, possibly on several threads, and turning cells into transaction fields. each_record takes
 * the first record as the header and builds a CsvFrame from it. It then cuts the rest into pieces;
 * when there is more than one piece, it reads them through ordered_rows, which fills a buffer per
 * piece on the workers and passes the buffers to the sink in piece order. Each worker makes its
 * row function with the loader's make the first time it needs one. The cell helpers below are what
 * those row functions call.
 */
#include "processing/loaders/csv_frame.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>

#include "processing/storage/statement_text.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"
#include "processing/threads/work_pool.hpp"

namespace dkt::detail {

// Returns the byte offset and line number (counted from 1) of the first line whose lowercased text
// contains every marker, and a value-initialized HeaderAt when no line does. The loop runs until
// start passes the text's size, so a last line without a line feed is still tested.
HeaderAt find_csv_header(std::string_view text, std::initializer_list<std::string_view> markers) {
  std::vector<std::string> wanted;
  for (auto m : markers) wanted.push_back(text::to_lower(m));
  size_t start = 0;
  size_t line = 1;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // A line too long for a record is no header, and is not copied to be asked.
    if (end - start <= csv::kMaxRecordBytes) {
      const std::string lower = text::to_lower(text.substr(start, end - start));
      const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return lower.find(w) != std::string::npos;
      });
      if (all) return {start, line};
    }
    start = end + 1;
    ++line;
  }
  return {};
}

bool CsvFrame::has_column(std::string_view name) const {
  return keys && std::find(keys->begin(), keys->end(), name) != keys->end();
}

namespace {

// keys holds the names used for lookups, trimmed when trim_keys is set; header keeps the names as
// read, for raw_row. unique_header is found by sorting a copy of the untrimmed names and looking
// for equal neighbours.
CsvFrame frame_of(std::vector<std::string>&& header, bool trim_keys) {
  CsvFrame frame;
  frame.header = std::move(header);
  auto keys = std::make_shared<std::vector<std::string>>();
  for (const auto& name : frame.header) keys->push_back(trim_keys ? text::trim(name) : name);
  frame.keys = std::move(keys);
  std::vector<std::string> sorted = frame.header;
  std::sort(sorted.begin(), sorted.end());
  frame.unique_header = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  return frame;
}

}  // namespace

namespace {

// One Record serves every row, so fill_record swaps the previous row's strings back to the reader
// for refilling. Its header is frame.keys.
void read_piece(const csv::Piece& piece, const CsvFrame& frame, const RowFn& fn, const Sink& out) {
  csv::Record record;
  csv::for_each_row_of(piece, [&](csv::Row& row) {
    csv::fill_record(record, *frame.keys, row);
    fn(record, out);
  });
}

}  // namespace

// Text that is empty or only blank lines gives no rows. A body that cut_records leaves as one
// piece is read on the calling thread with a single row function. Otherwise the rows still reach
// the sink in file order.
void each_record(std::string_view text, bool trim_keys, const Sink& sink, const MakeRowFn& make,
                 size_t first_line, size_t piece_bytes, const ReadProgress& progress) {
  csv::Piece body;
  std::optional<csv::Row> head = csv::first_row(text, body, {}, first_line);
  if (!head) return;
  const CsvFrame frame = frame_of(std::move(*head), trim_keys);
  const std::vector<csv::Piece> pieces =
      csv::cut_records(body.text, piece_bytes, {}, body.first_line);
  if (pieces.size() == 1) {
    read_piece(pieces.front(), frame, make(frame), sink);
    return;
  }
  if (progress.scanned) progress.scanned();
  // One slot per worker number, filled the first time that worker takes a piece, so its row
  // function and caches carry over from piece to piece.
  std::vector<std::optional<RowFn>> fns(work_threads());
  ordered_rows(
      pieces.size(),
      [&](size_t worker, size_t k, const Sink& out) {
        if (!fns[worker]) fns[worker] = make(frame);
        read_piece(pieces[k], frame, *fns[worker], out);
      },
      sink,
      [&](size_t k) {
        // The offset of the piece's end, counted from the start of `text`.
        if (progress.passed)
          progress.passed(
              static_cast<size_t>(pieces[k].text.data() + pieces[k].text.size() - text.data()));
      });
}

// Calls fill for every index on the workers, then, in index order, sends that index's rows to the
// sink and calls taken. When fill throws for piece k, the rows it made before throwing are still
// sent. The exception is then rethrown at piece k's turn, so rows from earlier pieces have all
// reached the sink first.
void ordered_rows(size_t count, const std::function<void(size_t, size_t, const Sink&)>& fill,
                  const Sink& sink, const std::function<void(size_t)>& taken) {
  struct Out {
    std::vector<Transaction> rows;
    std::exception_ptr error;
  };
  std::vector<Out> outs(count);
  // Buffers whose rows were handed on go back to the workers, which clear and refill them: what
  // the sink left behind is freed off the calling thread, and no piece grows a fresh buffer.
  std::mutex spent_mutex;
  std::vector<std::vector<Transaction>> spent;
  ordered_work(
      count, 2 * work_threads(),
      [&](size_t worker, size_t k) {
        std::vector<Transaction> rows;
        {
          std::lock_guard lock(spent_mutex);
          if (!spent.empty()) {
            rows = std::move(spent.back());
            spent.pop_back();
          }
        }
        // A reused buffer keeps its capacity; clear drops whatever the sink left in it.
        rows.clear();
        try {
          fill(worker, k, [&](Transaction&& tx) { rows.push_back(std::move(tx)); });
        } catch (...) {
          outs[k].error = std::current_exception();
        }
        outs[k].rows = std::move(rows);
      },
      [&](size_t k) {
        std::vector<Transaction> rows = std::move(outs[k].rows);
        for (Transaction& tx : rows) sink(std::move(tx));
        {
          std::lock_guard lock(spent_mutex);
          spent.push_back(std::move(rows));
        }
        // The buffer is returned to spent before the rethrow.
        if (outs[k].error) std::rethrow_exception(outs[k].error);
        if (taken) taken(k);
      });
}

// The callbacks keep a reference to statement, so they must not outlive it; offset turns offsets
// within the text passed to each_record back into offsets within the file.
ReadProgress progress_of(StatementText& statement, size_t offset) {
  return {[&statement] { statement.scanned(); },
          [&statement, offset](size_t end) { statement.passed(offset + end); }};
}

// The keys are not trimmed here, so the loader's make must look up names spelled exactly as in the
// header, spaces included.
void each_csv_record(const fs::path& path, std::initializer_list<std::string_view> markers,
                     const Sink& sink, const MakeRowFn& make) {
  StatementText statement(path);
  const std::string_view text = statement.text();
  const HeaderAt at = find_csv_header(text, markers);
  each_record(text.substr(at.offset), false, sink, make, at.line, kRowPieceBytes,
              progress_of(statement, at.offset));
}

// Builds an object mapping each header name to its cell, or to null where the row was shorter;
// cells beyond the header's width are left out.
Json raw_row(const CsvFrame& frame, const csv::Record& record) {
  Json raw(Json::value_t::object);
  auto& members = raw.get_ref<Json::object_t&>();
  members.reserve(frame.header.size());
  for (size_t k = 0; k < frame.header.size(); ++k) {
    const std::string* value = record.value(k);
    // Of two columns with one name, the later cell stays, at the first one's place.
    if (!frame.unique_header) {
      raw[frame.header[k]] = value ? Json(*value) : Json(nullptr);
    } else if (value) {
      members.emplace_back(frame.header[k], *value);  // made in place: no cell to move and drop
    } else {
      members.emplace_back(frame.header[k], nullptr);
    }
  }
  return raw;
}

// For each listed name found among the keys, in the order of the list, gives the position of its
// first occurrence; names that are not found are skipped.
Columns find_columns(const CsvFrame& frame, std::initializer_list<std::string_view> names) {
  Columns columns;
  for (auto name : names) {
    const auto it = std::find(frame.keys->begin(), frame.keys->end(), name);
    if (it != frame.keys->end()) {
      columns.at.push_back(static_cast<size_t>(it - frame.keys->begin()));
    }
  }
  return columns;
}

// Null when none of the names exists or the row ends before that column.
const std::string* find_first(const csv::Record& record, const Columns& columns) {
  return columns.at.empty() ? nullptr : record.value(columns.at.front());
}

// A cell holding only spaces counts as present here.
const std::string* find_present(const csv::Record& record, const Columns& columns) {
  for (size_t k : columns.at) {
    const std::string* value = record.value(k);
    if (value && !value->empty()) return value;
  }
  return nullptr;
}

const std::string* find_present(const csv::Record& record,
                                std::initializer_list<std::string_view> columns) {
  for (auto column : columns) {
    const std::string* value = record.find(column);
    if (value && !value->empty()) return value;
  }
  return nullptr;
}

std::optional<std::string> first_present(const csv::Record& record,
                                         std::initializer_list<std::string_view> columns) {
  const std::string* value = find_present(record, columns);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Unlike find_present, trims each value, skips values that are blank after trimming, and returns
// the trimmed text.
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

// Anything outside the plain form, such as "1,234.56", "+3", "5." or an empty cell, goes to
// parse_amount.
double cell_amount(std::string_view cell) {
  // An optional minus, digits and an optional fraction read the same way through every
  // step of parse_amount, so they skip its patterns.
  size_t i = cell.size() > 0 && cell[0] == '-' ? 1 : 0;
  const size_t digits_from = i;
  while (i < cell.size() && cell[i] >= '0' && cell[i] <= '9') ++i;
  bool plain = i > digits_from;
  if (plain && i < cell.size() && cell[i] == '.') {
    const size_t fraction_from = ++i;
    while (i < cell.size() && cell[i] >= '0' && cell[i] <= '9') ++i;
    plain = i > fraction_from;
  }
  if (plain && i == cell.size()) {
    // Up to 15 digits make an exact integer, and one division by an exact power of ten
    // rounds it as reading the decimal text would.
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    uint64_t digits = 0;
    size_t count = 0;
    size_t after_point = 0;
    for (size_t k = digits_from; k < cell.size(); ++k) {
      if (cell[k] == '.') {
        after_point = cell.size() - k - 1;
        continue;
      }
      digits = digits * 10 + (cell[k] - '0');
      ++count;
    }
    if (count <= 15) {
      // For "-1234.56": digits is 123456, count is 6, after_point is 2, giving 1234.56, which is
      // then negated.
      const double value = static_cast<double>(digits) / kPow10[after_point];
      return digits_from == 1 ? -value : value;
    }
    // More than 15 digits: from_chars reads the whole cell, minus sign included.
    double value = 0.0;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
    if (ec == std::errc() && end == cell.data() + cell.size()) return value;
  }
  return parse_amount(cell);
}

// Treats a space, tab through carriage return, and 0x1c to 0x1f as blank; at the first byte of
// 0x80 or above, text::trim decides for the whole text. Empty text is blank.
bool is_blank(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return text::trim(text).empty();
    if (c != ' ' && (c < '\t' || c > '\r') && (c < 0x1c || c > 0x1f)) return false;
  }
  return true;
}

namespace {

bool ascii_non_space(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && !is_blank(std::string_view(&c, 1));
}

}  // namespace

// Trims the text, then drops every leading and trailing double quote, so "\"ACME\"" gives ACME;
// quotes inside are kept, and text made only of quotes gives "".
std::string clean_description(std::string_view text) {
  // Text that starts and ends in a visible ASCII character has nothing to trim.
  std::string trimmed;
  if (text.empty() || !ascii_non_space(text.front()) || !ascii_non_space(text.back())) {
    trimmed = text::trim(text);
    text = trimmed;
  }
  const size_t first = text.find_first_not_of('"');
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of('"');
  return std::string(text.substr(first, last - first + 1));
}

// This and is_transfer both ask descriptions_ for the description, with facts_of to work out its
// Facts.
const std::string& RowHelpers::vendor_key(const std::string& description) {
  return descriptions_.get(description, facts_of).vendor_key;
}

bool RowHelpers::is_transfer(const std::string& description) {
  return descriptions_.get(description, facts_of).transfer;
}

const std::string& RowHelpers::date(const std::string& cell) {
  return dates_.get(cell, [](const std::string& text) { return parse_date(text); });
}

const std::string& RowHelpers::last4(const std::string& text) {
  return last4s_.get(text, [](const std::string& text) { return extract_last4(text); });
}

RowHelpers::Facts RowHelpers::facts_of(const std::string& description) {
  return {normalize_vendor(description), is_inter_portal_transfer(description)};
}

// A non-empty row.id is kept; otherwise make_id gets the amount before rounding, while the stored
// amount is rounded to two places. notes and institution_name start empty.
Transaction make_transaction(RowOut&& row, const std::string& source_file, Json&& raw) {
  // Built in place: default-made and then assigned, the record would first make an empty raw
  // object only to drop it.
  return Transaction{
      .id = row.id.empty()
                ? Transaction::make_id(row.portal, row.account, row.date, row.amount, row.id_text)
                : std::move(row.id),
      .date = std::move(row.date),
      .vendor_raw = std::move(row.vendor_raw),
      .vendor_key = std::move(row.vendor_key),
      .amount = round2(row.amount),
      .portal = std::move(row.portal),
      .account = std::move(row.account),
      .notes = {},
      .source_file = source_file,
      .raw = std::move(raw),
      .institution_name = {},
      .account_last4 = std::move(row.account_last4),
  };
}

// For a cell holding a date followed by T or spaces and a time such as 14:30 or 14:30:05.5Z, read
// gets only the part before the time. If read throws ValueError on that part, the whole trimmed
// cell is read instead, and any error from that read propagates.
std::string read_date_before_time(std::string_view cell, std::string (*read)(std::string_view)) {
  static const text::Regex timed(
      R"((.+?)(?:T|\s+)[0-9]{1,2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?Z?)");
  const std::string trimmed = text::trim(cell);
  // The match must cover the whole cell, so text after the time sends the cell to read as it is.
  if (const auto m = timed.full_match(trimmed)) {
    try {
      return read(*m->group(1));
    } catch (const ValueError&) {
    }
  }
  return read(trimmed);
}

}  // namespace dkt::detail
