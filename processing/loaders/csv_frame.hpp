// What the institution CSV loaders share: the header search, the file read as records, cell
// picks, description cleaning, and memoised vendor/transfer/date helpers for repeated cells.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processing/loaders/csv.hpp"
#include "processing/loaders/loader.hpp"

namespace dkt {
class StatementText;
}

namespace dkt::detail {

// Where the header line is: the first line whose lower-case form holds every marker, as its
// byte offset and line number (from 1); the text's start when no line does.
struct HeaderAt {
  size_t offset = 0;
  size_t line = 1;
};
HeaderAt find_csv_header(std::string_view text, std::initializer_list<std::string_view> markers);

// The header of a statement read as CSV (its first record). `header` is kept as written (it
// keys `raw`); `keys` is what lookups use (the same names, or trimmed ones) and stays in
// place when the frame moves, since records point at it.
struct CsvFrame {
  std::vector<std::string> header;
  std::shared_ptr<const std::vector<std::string>> keys;
  bool unique_header = true;  // no header name twice
  bool has_column(std::string_view name) const;
};

// Turns one record into transactions for `out`.
using RowFn = std::function<void(const csv::Record&, const Sink& out)>;
// Makes the row function for a file's header. A long file's rows are read on several threads,
// each with a row function of its own, so what one keeps (memos, column lookups) needs no
// lock; what it captures from the loader is shared and only read.
using MakeRowFn = std::function<RowFn(const CsvFrame&)>;

// Bytes of records read together on one thread (16 to 64 kB measure alike; smaller pieces
// hold fewer rows in flight). A text shorter than two such pieces is read
// on the calling thread as it goes.
inline constexpr size_t kRowPieceBytes = 32 * 1024;

// Each record after the header through a row function, its transactions reaching `sink` on
// the calling thread in the file's order. A text the reader rejects throws before the first;
// a row that throws does so after the rows before it reached the sink, and none after it do.
// `first_line` numbers the text's first line in messages. `progress` hears of it on the
// calling thread.
struct ReadProgress {
  std::function<void()> scanned;       // the text was read through once, before its rows
  std::function<void(size_t)> passed;  // its first n bytes are read for good
};
// What a reader of a statement's text from `offset` on tells the statement.
ReadProgress progress_of(StatementText& statement, size_t offset);
void each_record(std::string_view text, bool trim_keys, const Sink& sink, const MakeRowFn& make,
                 size_t first_line = 1, size_t piece_bytes = kRowPieceBytes,
                 const ReadProgress& progress = {});
// Runs fill(worker, k, out) for every k in [0, count) on several threads (see ordered_work),
// each filling a buffer through `out`, and hands the buffers' rows to `sink` on the calling
// thread in the order of k. A throw from fill(k) propagates after the rows it gave first, and
// no row of a later k reaches the sink. `taken(k)` runs once the rows of k reached the sink.
void ordered_rows(size_t count, const std::function<void(size_t, size_t, const Sink&)>& fill,
                  const Sink& sink, const std::function<void(size_t)>& taken = {});
// The statement's text (StatementText), then find_csv_header with the markers, then each
// record; the pages of the rows read go back as they are read.
void each_csv_record(const fs::path& path, std::initializer_list<std::string_view> markers,
                     const Sink& sink, const MakeRowFn& make);

// The row as read: header name to cell, null where the row was short.
Json raw_row(const CsvFrame& frame, const csv::Record& record);

// Columns looked up by name once per file, for loaders that ask every row for the same
// ones: the first index of each name the header has, in the order the names were given.
struct Columns {
  std::vector<size_t> at;
};
Columns find_columns(const CsvFrame& frame, std::initializer_list<std::string_view> names);
// The cell of the first of the columns, null when none or absent (as Record::find).
const std::string* find_first(const csv::Record& record, const Columns& columns);
// The first of the columns whose cell is not "", null when none (as find_present).
const std::string* find_present(const csv::Record& record, const Columns& columns);

// First column that exists and whose cell is not "" (spaces count as present).
std::optional<std::string> first_present(const csv::Record& record,
                                         std::initializer_list<std::string_view> columns);
// The same without a copy; null when none.
const std::string* find_present(const csv::Record& record,
                                std::initializer_list<std::string_view> columns);
// First column whose trimmed cell is not empty, trimmed; "" when none.
std::string first_non_blank(const csv::Record& record,
                            std::initializer_list<std::string_view> columns);

// parse_amount of a cell's text (a std::string would also convert to Json), with a shortcut
// for plain numbers such as "-12.50".
double cell_amount(std::string_view cell);

// Empty or white space only.
bool is_blank(std::string_view text);

// Trimmed, then double quotes stripped from both ends.
std::string clean_description(std::string_view text);

// Values computed once per distinct text. The last hit is checked first: a loader asks
// about one description twice in a row, and statements list neighbouring rows by date.
// Then an open-addressing table of hashes: a hit reads one slot and one entry, where a
// node-based map took a few cache misses per row on a file of thousands of descriptions.
// A file of more distinct texts than kKept starts the memo afresh each kKept of them, so a
// long statement costs no more than a short one; a value got stays valid for kKept more.
template <class Value>
class Memo {
 public:
  static constexpr size_t kKept = 8192;

  template <class Make>
  const Value& get(const std::string& key, Make&& make) {
    if (last_ && last_->key == key) return last_->value;
    if (entries_.size() >= kKept) retire();
    if (entries_.size() * 2 >= slots_.size()) grow();
    const size_t hash = std::hash<std::string>{}(key);
    size_t at = hash & (slots_.size() - 1);
    for (; slots_[at].entry; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].hash == hash && slots_[at].entry->key == key) {
        last_ = slots_[at].entry;
        return last_->value;
      }
    }
    Value value = make(key);  // when it throws, nothing is kept
    entries_.push_back({key, std::move(value)});
    slots_[at] = {hash, &entries_.back()};
    last_ = &entries_.back();
    return last_->value;
  }

 private:
  struct Entry {
    std::string key;
    Value value;
  };
  struct Slot {
    size_t hash = 0;
    const Entry* entry = nullptr;
  };
  void grow() {
    std::vector<Slot> slots(std::max<size_t>(64, slots_.size() * 2));
    for (const Slot& slot : slots_) {
      if (!slot.entry) continue;
      size_t at = slot.hash & (slots.size() - 1);
      while (slots[at].entry) at = (at + 1) & (slots.size() - 1);
      slots[at] = slot;
    }
    slots_ = std::move(slots);
  }
  void retire() {
    retired_ = std::move(entries_);
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), Slot{});
    last_ = nullptr;
  }

  std::deque<Entry> entries_;  // stays in place as it grows: callers keep references
  std::deque<Entry> retired_;  // the entries before the last fresh start
  std::vector<Slot> slots_;
  const Entry* last_ = nullptr;
};

// Per-file memo of the helpers every row calls, since statements repeat vendors and dates.
class RowHelpers {
 public:
  const std::string& vendor_key(const std::string& description);
  bool is_transfer(const std::string& description);
  // parse_date, throwing the same error for an unrecognised cell.
  const std::string& date(const std::string& cell);
  const std::string& last4(const std::string& text);

 private:
  struct Facts {
    std::string vendor_key;
    bool transfer;
  };
  static Facts facts_of(const std::string& description);
  Memo<Facts> descriptions_;
  Memo<std::string> dates_;
  Memo<std::string> last4s_;
};

// The fields every institution loader fills; the rest keep their defaults.
struct RowOut {
  std::string portal;
  std::string account;
  std::string date;
  double amount = 0.0;  // before rounding; also what the id hashes
  // The text the id hashes. It may view vendor_raw: the id is made before the texts move.
  std::string_view id_text;
  std::string vendor_raw;
  std::string vendor_key;
  std::string account_last4;
  std::string id;  // a row's own id; empty means the standard one
};
// `source_file` is the statement's file name.
Transaction make_transaction(RowOut&& row, const std::string& source_file, Json&& raw);

// A date cell that may carry a time of day ("2021-02-03 13:12", "2021-02-03T13:12:09.123Z")
// read by its date part with `read`; a cell without one is read whole. When the date part
// does not read, `read` fails on the whole cell, so its message names what the file holds.
std::string read_date_before_time(std::string_view cell, std::string (*read)(std::string_view));

}  // namespace dkt::detail
