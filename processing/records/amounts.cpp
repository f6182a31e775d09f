/*
 * Turns statement amount text into doubles and formats doubles with two decimals. parse_amount
 * treats a CR suffix, surrounding parentheses or a trailing minus as a negative sign. It strips
 * currency codes, symbols and digit-grouping marks, then decides whether the comma is the decimal
 * separator; text left in any other shape yields 0. whole_cents, round2 and fixed2 share one rule:
 * a value below 1e13 that is an exact number of cents is handled through that integer count.
 */
#include "processing/records/amounts.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

using text::Regex;

namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Thousands grouped with a no-break, narrow no-break or thin space or an apostrophe, as
// European exports write them ("2 026,41", "11'373.94"): the mark goes only where it stands
// between two digits.
std::string drop_digit_grouping(const std::string& s) {
  static const std::string_view marks[] = {"\xC2\xA0", "\xE2\x80\xAF", "\xE2\x80\x89", "'",
                                           "\xE2\x80\x99"};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool grouping = false;
    if (!out.empty() && is_ascii_digit(out.back())) {
      for (std::string_view mark : marks) {
        const size_t next = i + mark.size();
        if (s.compare(i, mark.size(), mark) == 0 && next < s.size() && is_ascii_digit(s[next])) {
          i = next;
          grouping = true;
          break;
        }
      }
    }
    if (!grouping) out += s[i++];
  }
  return out;
}

}  // namespace

double parse_amount(std::string_view input) {
  std::string s = text::trim(input);
  if (s.empty()) return 0.0;
  bool negative = false;
  auto ends_with = [](const std::string& t, std::string_view suf) {
    return t.size() >= suf.size() && t.compare(t.size() - suf.size(), suf.size(), suf) == 0;
  };
  // "12.50 CR" gives -12.5; the three markers can combine, but each only sets negative, never
  // flips it back.
  if (ends_with(s, "CR") || ends_with(s, "cr")) {
    negative = true;
    s = text::trim(s.substr(0, s.size() - 2));
  }
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    negative = true;
    s = text::trim(s.substr(1, s.size() - 2));
  }
  if (!s.empty() && s.back() == '-') {
    negative = true;
    s = text::trim(s.substr(0, s.size() - 1));
  }
  // Three-letter words are removed only when a letter or non-ASCII byte is present,
  // case-insensitively: "usd 1,200.00" becomes "1,200.00".
  static const Regex code(R"(\b([A-Z]{3})\b)", Regex::IgnoreCase);
  bool letters = false;
  for (unsigned char c : s) letters = letters || c >= 0x80 || std::isalpha(c);
  if (letters) s = text::trim(code.replace_all(s, ""));
  for (std::string_view sym : {"$", "£", "€", "¥"}) {
    for (size_t at; (at = s.find(sym)) != std::string::npos;) s.erase(at, sym.size());
  }
  s = drop_digit_grouping(text::trim(s));
  static const Regex euro_grouped(R"(\d+\.\d{3,}.*,\d{1,2}$)");
  static const Regex comma_tail(R"(,\d{1,2}$)");
  // "1.234,56" matches euro_grouped and "12,5" matches comma_tail, so both use a decimal comma and
  // give 1234.56 and 12.5. "1,234" has three digits after the comma, so the comma is dropped and
  // it gives 1234.
  bool european =
      euro_grouped.search(s) || (s.find(',') != std::string::npos &&
                                 s.find('.') == std::string::npos && comma_tail.search(s));
  std::string cleaned;
  for (char c : s) {
    if (c == ' ') continue;
    if (european) {
      if (c == '.') continue;
      cleaned += c == ',' ? '.' : c;
    } else if (c != ',') {
      cleaned += c;
    }
  }
  cleaned = text::trim(cleaned);
  static const Regex number(R"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");
  // Anything left that is not a plain number, such as "1.2.3", returns 0 rather than failing.
  if (!number.full_match(cleaned)) return 0.0;
  double v = std::strtod(cleaned.c_str(), nullptr);
  return negative ? -v : v;
}

double parse_amount(const Json& value) {
  if (value.is_null()) return 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_amount(value.get_ref<const std::string&>());
  return 0.0;
}

std::optional<long long> whole_cents(double value) {
  // NaN and infinities fail this test because the comparison is false.
  if (!(std::fabs(value) < 1e13)) return std::nullopt;
  const long long cents = std::llround(value * 100.0);
  // Rejects values with fractional cents: 0.125 rounds to 13 cents, and 0.13 != 0.125.
  if (static_cast<double>(cents) / 100.0 != value) return std::nullopt;
  return cents;
}

bool storable_amount(double value) {
  return std::fabs(value) < 1e13;
}

double round2(double value) {
  // Exact-cent values return unchanged; others are rounded through two-decimal fixed text.
  if (whole_cents(value)) return value;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  double out = 0;
  std::from_chars(buf, r.ptr, out);
  return out;
}

// to_chars rounds the exact binary value, halves to even, as printf does.
std::string fixed2(double value) {
  char buf[400];
  if (auto cents = whole_cents(value)) {
    char* end = buf;
    if (std::signbit(value)) *end++ = '-';  // "-0.00" included
    // -12.05 gives 1205 cents, written as "12", ".", "0", "5" after the sign.
    const unsigned long long whole = static_cast<unsigned long long>(std::llabs(*cents));
    end = std::to_chars(end, buf + sizeof buf, whole / 100).ptr;
    *end++ = '.';
    *end++ = static_cast<char>('0' + whole % 100 / 10);
    *end++ = static_cast<char>('0' + whole % 10);
    return std::string(buf, end);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace dkt
