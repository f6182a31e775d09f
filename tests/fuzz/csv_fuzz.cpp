// The CSV reader with the delimiter the sniffer guesses, and rows read against the first row.
#include "fuzz_support.hpp"
#include "processing/errors.hpp"
#include "processing/loaders/csv.hpp"
#include "processing/loaders/csv_dialect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = dkt::fuzz::as_text(data, size);
  const dkt::csv::Dialect dialect = dkt::detail::sniff_csv_dialect(text);
  try {
    auto rows = dkt::csv::read_rows(text, dialect);
    if (rows.empty()) return 0;
    const std::vector<std::string> header = rows.front();
    for (const auto& record : dkt::csv::records(header, std::move(rows), 1)) {
      for (const auto& column : header) (void)record.str(column);
    }
  } catch (const dkt::ValueError&) {
  }
  return 0;
}
