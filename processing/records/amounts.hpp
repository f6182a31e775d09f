// Statement amounts to numbers (signs, currency marks, grouping and decimal commas), and
// the two-decimal rounding and text that ids and totals use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "processing/json/document.hpp"

namespace dkt {

// Never throws; anything unreadable is 0.0.
double parse_amount(std::string_view text);
double parse_amount(const Json& value);
inline double parse_amount(const std::string& text) {
  return parse_amount(std::string_view(text));
}
inline double parse_amount(const char* text) {
  return parse_amount(std::string_view(text));
}

// The cents when `value` is the double nearest to a whole number of cents, as every amount read
// from a two-decimal cell is. Below 1e13 such a double lies closer to that number than half a
// cent, so rounding it to two decimals gives the same cents back, and fixed2 writes its sign
// and cents.
std::optional<long long> whole_cents(double value);
// Whether a month may hold the amount: a finite number below 1e13 in size, where the
// two-decimal arithmetic above is exact and no total of a month's rows can overflow.
bool storable_amount(double value);
// Nearest two-decimal value, exact halves to even.
double round2(double value);
// Exactly two decimals ("-0.00" for negative zero).
std::string fixed2(double value);

}  // namespace dkt
