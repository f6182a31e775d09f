/*
 * Validates, decodes, encodes, counts, cuts, classifies, trims, case-maps and decomposes UTF-8
 * text, with utf8proc supplying the categories, the case maps and the decomposition. seq_len is
 * the single decoding rule. It accepts only shortest-form sequences of one to four bytes, up to
 * U+10FFFF and outside the surrogates. valid_utf8 accepts a text only when every sequence passes,
 * while next_cp turns each failing byte into U+FFFD and moves on by one byte. Case mapping and
 * sanitizing therefore write invalid bytes out as U+FFFD, while trim and cp_prefix return slices
 * of the input as it stands.
 */
#include "processing/text/utf8.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dkt::text {

namespace {

// Length of the valid sequence at s[i], or 0.
size_t seq_len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. The overlong C0 80 gives 0,
  // which is below min and is refused.
  char32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

namespace {

// memcpy allows unaligned input; the mask tests the high bit of each of the eight bytes.
bool all_ascii8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080u) == 0;
}

bool all_ascii32(const char* p) {
  uint64_t words[4];
  std::memcpy(words, p, 32);
  return ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) == 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Many ASCII bytes at a time: most of what we read is ASCII.
    if (i + 32 <= s.size() && all_ascii32(s.data() + i)) {
      i += 32;
      continue;
    }
    if (i + 8 <= s.size() && all_ascii8(s.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// i must be below s.size(). An invalid byte yields U+FFFD and advances i by exactly one.
char32_t next_cp(std::string_view s, size_t& i) {
  size_t n = seq_len(s, i);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  auto b = static_cast<unsigned char>(s[i]);
  char32_t cp = n == 1 ? b : (b & (0x7F >> n));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

void append_cp(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each invalid byte counts as one code point, since next_cp steps over it alone.
size_t cp_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_cp(s, i);
  return n;
}

std::string cp_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) next_cp(s, i);
  return std::string(s.substr(0, i));
}

// utf8proc orders the categories Lu, Ll, Lt, Lm, Lo, so the range holds exactly the letters.
// Outside that range, ASCII takes only a-z and A-Z.
bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool is_letter_or_digit(char32_t cp) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// begin moves to the first code point that is not a space. end follows the end of each non-space
// after it. Example: "  ab " gives begin 2 and end 4, so "ab"; an all-space text gives "".
std::string trim(std::string_view s) {
  size_t begin = 0, end = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    if (!is_space(next_cp(s, i))) {
      begin = at;
      break;
    }
    begin = i;
  }
  if (begin >= s.size()) return "";
  // Scan forward once, remembering where the last non-space ended.
  for (size_t i = begin; i < s.size();) {
    if (!is_space(next_cp(s, i))) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

namespace {

// A code point below 0x80 is stored as one char, so fn must map ASCII to ASCII, as to_lower's
// lambda does.
template <typename Fn>
std::string map_cps(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_cp(s, i);
    if (cp < 0x80) {
      out += static_cast<char>(fn(cp));
    } else {
      append_cp(out, fn(cp));
    }
  }
  return out;
}

}  // namespace

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_cp(s, i);
    if (cp < 0x80) {
      out += (cp >= 'a' && cp <= 'z') ? static_cast<char>(cp - 32) : static_cast<char>(cp);
    } else if (cp == 0xDF) {
      out += "SS";  // full case mapping of sharp s
    } else {
      append_cp(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

std::string to_lower(std::string_view s) {
  return map_cps(s, [](char32_t cp) -> char32_t {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  });
}

// Pure ASCII is returned at once. Other text is sanitized first, so utf8proc_map is given only
// valid input; if it still fails, the sanitized text is returned. The guard frees utf8proc's
// buffer. Example: U+FB01 decomposes to "fi".
std::string nfkd(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(s);
  std::string clean = sanitize_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                        static_cast<utf8proc_ssize_t>(clean.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
  if (n < 0) return clean;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(out, &std::free);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string sanitize_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) append_cp(out, next_cp(s, i));
  return out;
}

}  // namespace dkt::text
