#include "processing/loaders/csv_dialect.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace dkt::detail {

namespace {

constexpr std::array<char, 4> kDelimiters = {',', ';', '\t', '|'};
constexpr size_t kSampleLines = 20;

// Delimiters per record of the sample when read with `delim`, quoted the way the CSV reader
// quotes (a quote opens only at the start of a field), so that a comma inside a quoted
// description does not count. Blank lines are no records; the sample ends after 20 lines.
std::vector<size_t> count_per_record(std::string_view text, char delim) {
  std::vector<size_t> counts;
  size_t lines = 0;
  size_t i = 0;
  const size_t n = text.size();
  auto line_end = [&](char c) { return c == '\n' || c == '\r'; };
  auto past_line_end = [&] {
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
    ++i;
    return ++lines >= kSampleLines;
  };
  while (i < n) {
    if (line_end(text[i])) {
      if (past_line_end()) break;
      continue;
    }
    size_t count = 0;
    bool sample_full = false;
    for (;;) {
      if (i < n && text[i] == '"') {
        for (++i; i < n; ++i) {
          if (text[i] == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              ++i;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\n' && ++lines >= kSampleLines) sample_full = true;
        }
      }
      while (i < n && text[i] != delim && !line_end(text[i])) ++i;
      if (i < n && text[i] == delim) {
        ++count;
        ++i;
        continue;
      }
      break;
    }
    counts.push_back(count);
    if (sample_full || (i < n && past_line_end())) break;
  }
  return counts;
}

}  // namespace

// The first record is taken as the header: a delimiter must occur in it, and the one whose
// header count is repeated by the most later records wins (a description with commas in a
// tab file varies from row to row; the tab count does not). Ties go to the wider header,
// then to the earlier delimiter of the list.
csv::Dialect sniff_csv_dialect(std::string_view text) {
  csv::Dialect dialect;
  size_t best_agree = 0;
  size_t best_width = 0;
  for (char delim : kDelimiters) {
    const auto counts = count_per_record(text, delim);
    if (counts.empty() || counts.front() == 0) continue;
    size_t agree = 0;
    for (size_t c : counts) agree += c == counts.front() ? 1 : 0;
    if (agree > best_agree || (agree == best_agree && counts.front() > best_width)) {
      best_agree = agree;
      best_width = counts.front();
      dialect.delimiter = delim;
    }
  }
  return dialect;
}

}  // namespace dkt::detail
