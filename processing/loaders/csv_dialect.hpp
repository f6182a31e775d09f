// Guesses the delimiter of a CSV text (comma, semicolon, tab or vertical bar) from its first
// lines, for files whose layout we do not know in advance.
#pragma once

#include <string_view>

#include "processing/loaders/csv.hpp"

namespace dkt::detail {

// Looks at the first 20 lines only; comma with double quotes when nothing fits.
csv::Dialect sniff_csv_dialect(std::string_view text);

}  // namespace dkt::detail
