// The CSV reader: one delimiter, double quotes (a doubled quote inside is one quote), line
// breaks inside quotes kept, blank lines ignored, records too long for a statement row left
// out and told of.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dkt::csv {

struct Dialect {
  char delimiter = ',';
};

using Row = std::vector<std::string>;

// No bank writes a record this long: one longer, from its first byte to the end of its last
// cell, is no statement row. The reader leaves it out without building its cells and goes on
// with the next record.
inline constexpr size_t kMaxRecordBytes = size_t{1} << 20;

// Hears of the records the reader leaves out for their length, from any thread, while it
// lives: a run listens while it loads one file. One listens at a time; a newer one takes over
// until it ends.
class LongRecords {
 public:
  LongRecords();
  ~LongRecords();
  LongRecords(const LongRecords&) = delete;
  LongRecords& operator=(const LongRecords&) = delete;

  // The first lines of the records left out, ascending, each once however often it was read.
  std::vector<size_t> lines() const;
  // Tells the listener, if any, of a record on `line` left out.
  static void tell(size_t line);

 private:
  LongRecords* previous_;
  mutable std::mutex mutex_;
  std::set<size_t> lines_;
};

// Every non-blank record of the text that is not too long. Throws ValueError with a clear
// message on text it rejects (a quote left open at the end of the text); `first_line` is the
// number its messages give the text's first line, for a text cut out of a longer one.
std::vector<Row> read_rows(std::string_view text, Dialect dialect = {}, size_t first_line = 1);

// The same records one at a time (the callee may take the cells). A text the reader rejects
// throws before the first call.
void for_each_row(std::string_view text, const std::function<void(Row&)>& fn, Dialect dialect = {},
                  size_t first_line = 1);

// A stretch of a text from one record start to another (or the text's end), with the
// number of its first line.
struct Piece {
  std::string_view text;
  size_t first_line = 1;
};

// The text's first record, and in `rest` what follows it; nullopt for a text without one.
// Throws as read_rows when that record's quote is left open.
std::optional<Row> first_row(std::string_view text, Piece& rest, Dialect dialect = {},
                             size_t first_line = 1);

// The text cut at record starts into pieces of at least `size` bytes (the last may be
// shorter), for reading them on several threads; one piece when the text is shorter than two.
// Throws what for_each_row throws on the whole text, before returning any piece.
std::vector<Piece> cut_records(std::string_view text, size_t size, Dialect dialect = {},
                               size_t first_line = 1);

// for_each_row over one piece of cut_records, which checked it already.
void for_each_row_of(const Piece& piece, const std::function<void(Row&)>& fn, Dialect dialect = {});

// A row read against a header: the cells as read, one per header column, fewer where the
// row was shorter, and any beyond the header's width after them.
struct Record {
  const std::vector<std::string>* header = nullptr;
  Row cells;

  // The cell of header column k; null where the row was shorter.
  const std::string* value(size_t k) const {
    return k < cells.size() && header && k < header->size() ? &cells[k] : nullptr;
  }
  // The cells beyond the header's width.
  std::span<const std::string> extra() const;

  // Value of the first column with this name; nullopt when missing or absent.
  std::optional<std::string> get(std::string_view column) const;
  // The same, "" for nothing.
  std::string str(std::string_view column) const;
  // The same without a copy; null when missing or absent.
  const std::string* find(std::string_view column) const;
};

// One row read against a header, taking its cells.
Record make_record(const std::vector<std::string>& header, Row&& row);
// The same into a record kept from row to row: the cells are swapped with the record's, so
// the reader refills the previous row's strings and keeps their buffers.
void fill_record(Record& rec, const std::vector<std::string>& header, Row& row);

std::vector<Record> records(const std::vector<std::string>& header, const std::vector<Row>& rows,
                            size_t first_row);
// The same, moving the cells out of `rows`.
std::vector<Record> records(const std::vector<std::string>& header, std::vector<Row>&& rows,
                            size_t first_row);

}  // namespace dkt::csv
