/*
 * Collects every decimal digit in the text, ASCII or any Unicode Nd code point, as its original
 * UTF-8 bytes, and joins the last four: "Card ****1234" gives "1234", and fewer than four digits
 * give "".
 */
#include "processing/records/account_last4.hpp"

#include <utf8proc.h>

#include <vector>

#include "processing/text/utf8.hpp"

namespace dkt {

std::string extract_last4(std::string_view s) {
  std::vector<std::string_view> digits;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t cp = text::next_cp(s, i);
    bool digit = cp < 0x80
                     ? (cp >= '0' && cp <= '9')
                     : utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
    if (digit) digits.push_back(s.substr(at, i - at));
  }
  if (digits.size() < 4) return "";
  std::string out;
  for (size_t k = digits.size() - 4; k < digits.size(); ++k) out.append(digits[k]);
  return out;
}

}  // namespace dkt
