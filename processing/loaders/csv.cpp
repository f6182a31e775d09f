#include "processing/loaders/csv.hpp"

#include "processing/errors.hpp"

namespace dkt::csv {

std::vector<Row> read_rows(std::string_view text, Dialect dialect) {
  std::vector<Row> rows;
  Row row;
  std::string field;
  const size_t n = text.size();
  size_t i = 0;
  size_t line = 1;

  auto end_record = [&] {
    row.push_back(std::move(field));
    field.clear();
    rows.push_back(std::move(row));
    row.clear();
  };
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

  while (i < n) {
    // At the start of a record: a line with nothing on it is no record at all.
    if (skip_line_end()) continue;
    for (;;) {
      // At the start of a field.
      if (i < n && text[i] == '"') {
        const size_t opened_on = line;
        ++i;
        for (;;) {
          if (i >= n) {
            throw ValueError("CSV text ends inside a quoted field opened on line " +
                             std::to_string(opened_on));
          }
          const char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (c == '\n') ++line;
          field += c;
          ++i;
        }
        // Anything between the closing quote and the next delimiter belongs to the field.
      }
      while (i < n && text[i] != dialect.delimiter && text[i] != '\n' && text[i] != '\r') {
        field += text[i++];
      }
      if (i < n && text[i] == dialect.delimiter) {
        ++i;
        row.push_back(std::move(field));
        field.clear();
        continue;
      }
      if (i < n) skip_line_end();
      end_record();
      break;
    }
  }
  return rows;
}

std::optional<std::string> Record::get(std::string_view column) const {
  if (!header) return std::nullopt;
  for (size_t k = 0; k < header->size(); ++k) {
    if ((*header)[k] == column) return k < values.size() ? values[k] : std::nullopt;
  }
  return std::nullopt;
}

std::string Record::str(std::string_view column) const {
  return get(column).value_or("");
}

namespace {

template <class Rows>
std::vector<Record> build_records(const std::vector<std::string>& header, Rows& rows,
                                  size_t first_row) {
  std::vector<Record> out;
  if (first_row < rows.size()) out.reserve(rows.size() - first_row);
  for (size_t r = first_row; r < rows.size(); ++r) {
    auto& row = rows[r];
    Record rec;
    rec.header = &header;
    rec.values.reserve(header.size());
    for (size_t k = 0; k < header.size(); ++k) {
      if (k < row.size()) {
        rec.values.emplace_back(std::move(row[k]));
      } else {
        rec.values.emplace_back(std::nullopt);
      }
    }
    for (size_t k = header.size(); k < row.size(); ++k) rec.extra.push_back(std::move(row[k]));
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

std::vector<Record> records(const std::vector<std::string>& header, const std::vector<Row>& rows,
                            size_t first_row) {
  return build_records(header, rows, first_row);
}

std::vector<Record> records(const std::vector<std::string>& header, std::vector<Row>&& rows,
                            size_t first_row) {
  return build_records(header, rows, first_row);
}

}  // namespace dkt::csv
