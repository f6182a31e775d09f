#include "processing/loaders/csv.hpp"

#include <algorithm>
#include <array>

#include "processing/errors.hpp"

namespace dkt::csv {

namespace {

// The reader proper. Without kBuild it only walks the text, to find out whether it would be
// rejected, and builds nothing.
template <bool kBuild, class OnRow>
void parse(std::string_view text, Dialect dialect, size_t first_line, OnRow&& on_row) {
  // Cells are refilled in place row after row, so their buffers outlive the row.
  Row row;
  size_t cells = 0;
  std::string* field = nullptr;
  const size_t n = text.size();
  size_t i = 0;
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

  while (i < n) {
    // At the start of a record: a line with nothing on it is no record at all.
    if (skip_line_end()) continue;
    for (;;) {
      start_field();
      if (i < n && text[i] == '"') {
        const size_t opened_on = line;
        ++i;
        for (;;) {
          const size_t quote = text.find('"', i);
          if (quote == std::string_view::npos) {
            throw ValueError("CSV text ends inside a quoted field opened on line " +
                             std::to_string(opened_on));
          }
          const std::string_view chunk = text.substr(i, quote - i);
          line += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
          if constexpr (kBuild) field->append(chunk);
          i = quote + 1;
          if (i < n && text[i] == '"') {
            if constexpr (kBuild) *field += '"';
            ++i;
            continue;
          }
          break;
        }
        // Anything between the closing quote and the next delimiter belongs to the field.
      }
      size_t end = i;
      while (end < n && !stops[static_cast<unsigned char>(text[end])]) ++end;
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
  }
}

}  // namespace

std::vector<Row> read_rows(std::string_view text, Dialect dialect, size_t first_line) {
  std::vector<Row> rows;
  parse<true>(text, dialect, first_line, [&](Row& row) { rows.push_back(std::move(row)); });
  return rows;
}

void for_each_row(std::string_view text, const std::function<void(Row&)>& fn, Dialect dialect,
                  size_t first_line) {
  // Only an open quote is rejected, so a text without quotes needs no walk first.
  if (text.find('"') != std::string_view::npos) {
    parse<false>(text, dialect, first_line, [](Row&) {});
  }
  parse<true>(text, dialect, first_line, fn);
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
