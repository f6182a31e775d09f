#include "processing/loaders/csv.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "processing/errors.hpp"
#include "processing/threads/work_pool.hpp"

namespace dkt::csv {

namespace {

// Where a read of a stretch stopped: at `end`, a record start (or the text's end) with `line`
// its line number, or inside a quoted field opened on line `open_on` (0 for none) when the
// text ended first.
struct Parsed {
  size_t end = 0;
  size_t line = 0;
  size_t open_on = 0;
};

void throw_if_open(const Parsed& parsed) {
  if (parsed.open_on != 0) {
    throw ValueError("CSV text ends inside a quoted field opened on line " +
                     std::to_string(parsed.open_on));
  }
}

// The reader proper, from `from` (a record start on line `first_line`) to the first record
// start at or after `stop`. Without kBuild it only walks the text, to find out whether it
// would be rejected or where its records start, and builds nothing.
template <bool kBuild, class OnRow>
Parsed parse(std::string_view text, size_t from, size_t stop, Dialect dialect, size_t first_line,
             OnRow&& on_row) {
  // Cells are refilled in place row after row, so their buffers outlive the row.
  Row row;
  size_t cells = 0;
  std::string* field = nullptr;
  const size_t n = text.size();
  size_t i = from;
  size_t line = first_line;
  // The bytes that end an unquoted stretch of a field.
  std::array<bool, 256> stops{};
  for (char c : {dialect.delimiter, '\n', '\r'}) stops[static_cast<unsigned char>(c)] = true;

  // A line end is "\n", "\r\n" or a lone "\r"; returns false when text[i] is none of them.
  auto skip_line_end = [&]() {
    if (text[i] == '\n') {
      ++i;
    } else if (text[i] == '\r') {
      ++i;
      if (i < n && text[i] == '\n') ++i;
    } else {
      return false;
    }
    ++line;
    return true;
  };
  auto start_field = [&] {
    if constexpr (kBuild) {
      if (cells == row.size()) row.emplace_back();
      field = &row[cells++];
      field->clear();
    }
  };

  while (i < n && i < stop) {
    // At the start of a record: a line with nothing on it is no record at all.
    if (skip_line_end()) continue;
    const size_t record_start = i;
    const size_t record_line = line;
    // Checked before a cell grows past the limit, so a long record costs a walk, never a copy.
    auto too_long = [&](size_t upto) { return kBuild && upto - record_start > kMaxRecordBytes; };
    bool left_out = false;
    for (;;) {
      start_field();
      if (i < n && text[i] == '"') {
        const size_t opened_on = line;
        ++i;
        for (;;) {
          const size_t quote = text.find('"', i);
          if (quote == std::string_view::npos) return {n, line, opened_on};
          const std::string_view chunk = text.substr(i, quote - i);
          line += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
          if (too_long(quote)) {
            left_out = true;
            break;
          }
          if constexpr (kBuild) field->append(chunk);
          i = quote + 1;
          if (i < n && text[i] == '"') {
            if constexpr (kBuild) *field += '"';
            ++i;
            continue;
          }
          break;
        }
        if (left_out) break;
        // Anything between the closing quote and the next delimiter belongs to the field.
      }
      size_t end = i;
      while (end < n && !stops[static_cast<unsigned char>(text[end])]) ++end;
      if (too_long(end)) {
        left_out = true;
        break;
      }
      if constexpr (kBuild) field->append(text.data() + i, end - i);
      i = end;
      if (i < n && text[i] == dialect.delimiter) {
        ++i;
        continue;
      }
      if (i < n) skip_line_end();
      if constexpr (kBuild) {
        const size_t width = cells;
        row.resize(width);
        on_row(row);
        cells = 0;
        // A callee that took the whole row leaves none to refill.
        row.reserve(width);
      }
      break;
    }
    if constexpr (kBuild) {
      if (left_out) {
        // The record walked again from its start, to where the next one starts.
        const Parsed rest =
            parse<false>(text, record_start, record_start + 1, dialect, record_line, [](Row&) {});
        if (rest.open_on != 0) return rest;
        LongRecords::tell(record_line);
        i = rest.end;
        line = rest.line;
        cells = 0;
      }
    }
  }
  return {i, line, 0};
}

constexpr size_t kWhole = std::string_view::npos;

std::atomic<LongRecords*> listener{nullptr};

}  // namespace

LongRecords::LongRecords() : previous_(listener.exchange(this)) {}

LongRecords::~LongRecords() {
  listener.store(previous_);
}

std::vector<size_t> LongRecords::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

void LongRecords::tell(size_t line) {
  LongRecords* to = listener.load();
  if (!to) return;
  std::lock_guard lock(to->mutex_);
  to->lines_.insert(line);
}

std::vector<Row> read_rows(std::string_view text, Dialect dialect, size_t first_line) {
  std::vector<Row> rows;
  throw_if_open(parse<true>(text, 0, kWhole, dialect, first_line,
                            [&](Row& row) { rows.push_back(std::move(row)); }));
  return rows;
}

void for_each_row(std::string_view text, const std::function<void(Row&)>& fn, Dialect dialect,
                  size_t first_line) {
  // Only an open quote is rejected, so a text without quotes needs no walk first.
  if (text.find('"') != std::string_view::npos) {
    throw_if_open(parse<false>(text, 0, kWhole, dialect, first_line, [](Row&) {}));
  }
  parse<true>(text, 0, kWhole, dialect, first_line, fn);
}

std::optional<Row> first_row(std::string_view text, Piece& rest, Dialect dialect,
                             size_t first_line) {
  const size_t start = text.find_first_not_of("\r\n");
  std::optional<Row> row;
  if (start == std::string_view::npos) {
    rest = {text.substr(text.size()), first_line};
    return row;
  }
  const Parsed parsed = parse<true>(text, 0, start + 1, dialect, first_line,
                                    [&](Row& cells) { row = std::move(cells); });
  throw_if_open(parsed);
  rest = {text.substr(parsed.end), parsed.line};
  return row;
}

std::vector<Piece> cut_records(std::string_view text, size_t size, Dialect dialect,
                               size_t first_line) {
  const size_t n = text.size();
  size = std::max<size_t>(size, 1);
  if (n < 2 * size) {
    if (text.find('"') != std::string_view::npos) {
      throw_if_open(parse<false>(text, 0, kWhole, dialect, first_line, [](Row&) {}));
    }
    return {{text, first_line}};
  }
  // Candidate record starts: the byte after the first line feed past each multiple of `size`.
  // One inside a quoted field is no record start, so each stretch is walked on its own as if
  // it started a record, and the walks are then chained from the text's start: a walk counts
  // only when it starts where the one before it ended.
  std::vector<size_t> starts{0};
  for (size_t target = size; target < n; target = std::max(target + size, starts.back() + size)) {
    const size_t feed = text.find('\n', target);
    if (feed == std::string_view::npos || feed + 1 >= n) break;
    starts.push_back(feed + 1);
  }
  const auto stop_after = [&](size_t k) { return k + 1 < starts.size() ? starts[k + 1] : n; };
  // Each walk reads at most one stretch past its stop, so a text that misleads every walk
  // still costs about two reads of it; one that gave up there is redone below.
  std::vector<Parsed> walked(starts.size());
  std::vector<char> known(starts.size());
  ordered_work(
      starts.size(), starts.size(),
      [&](size_t, size_t k) {
        const size_t limit = std::min(n, stop_after(k) + size);
        walked[k] =
            parse<false>(text.substr(0, limit), starts[k], stop_after(k), dialect, 1, [](Row&) {});
        known[k] = limit == n || (walked[k].open_on == 0 && walked[k].end < limit);
      },
      [](size_t) {});

  std::vector<Piece> pieces;
  size_t pos = 0;
  size_t line = first_line;
  size_t k = 0;
  while (pos < n) {
    while (k < starts.size() && starts[k] < pos) ++k;
    Parsed part;
    if (k < starts.size() && starts[k] == pos && known[k]) {
      part = walked[k];
    } else {
      // The walk before ran past this candidate: from here to the next one on this thread.
      const size_t stop = k < starts.size() && starts[k] == pos ? stop_after(k)
                          : k < starts.size()                   ? starts[k]
                                                                : n;
      part = parse<false>(text, pos, stop, dialect, 1, [](Row&) {});
    }
    // The walks number their first line 1.
    if (part.open_on != 0) part.open_on += line - 1;
    throw_if_open(part);
    pieces.push_back({text.substr(pos, part.end - pos), line});
    line += part.line - 1;
    pos = part.end;
  }
  return pieces;
}

void for_each_row_of(const Piece& piece, const std::function<void(Row&)>& fn, Dialect dialect) {
  parse<true>(piece.text, 0, kWhole, dialect, piece.first_line, fn);
}

std::span<const std::string> Record::extra() const {
  const size_t width = header ? header->size() : 0;
  return cells.size() > width ? std::span(cells).subspan(width) : std::span<const std::string>();
}

const std::string* Record::find(std::string_view column) const {
  if (!header) return nullptr;
  for (size_t k = 0; k < header->size(); ++k) {
    if ((*header)[k] == column) return value(k);
  }
  return nullptr;
}

std::optional<std::string> Record::get(std::string_view column) const {
  const std::string* value = find(column);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::string Record::str(std::string_view column) const {
  return get(column).value_or("");
}

void fill_record(Record& rec, const std::vector<std::string>& header, Row& row) {
  rec.header = &header;
  rec.cells.swap(row);
}

Record make_record(const std::vector<std::string>& header, Row&& row) {
  return Record{&header, std::move(row)};
}

std::vector<Record> records(const std::vector<std::string>& header, const std::vector<Row>& rows,
                            size_t first_row) {
  std::vector<Record> out;
  for (size_t r = first_row; r < rows.size(); ++r) out.push_back(make_record(header, Row(rows[r])));
  return out;
}

std::vector<Record> records(const std::vector<std::string>& header, std::vector<Row>&& rows,
                            size_t first_row) {
  std::vector<Record> out;
  if (first_row < rows.size()) out.reserve(rows.size() - first_row);
  for (size_t r = first_row; r < rows.size(); ++r) {
    out.push_back(make_record(header, std::move(rows[r])));
  }
  return out;
}

}  // namespace dkt::csv
