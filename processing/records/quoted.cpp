/*
 * Shows a text for error messages. The input is first made valid UTF-8, and then each code point
 * is copied or escaped. The quote mark is single unless the text has a single quote and no double
 * quote, so "it's" comes out as "it's" wrapped in double quotes with nothing escaped. Backslash
 * and the chosen quote get a backslash, and tab, newline and carriage return get named escapes.
 */
#include "processing/records/quoted.hpp"

#include <utf8proc.h>

#include <cstdio>

#include "processing/text/utf8.hpp"

namespace dkt {

std::string quoted(std::string_view input) {
  std::string s = text::sanitize_utf8(input);
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t cp = text::next_cp(s, i);
    if (cp == '\\' || cp == static_cast<char32_t>(q)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      bool printable;
      // ASCII prints from space to tilde. Beyond ASCII, control, format, surrogate, private-use
      // and unassigned characters, and line, paragraph and space separators, are escaped.
      if (cp < 0x80) {
        printable = cp >= 0x20 && cp < 0x7F;
      } else {
        auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
        printable = !(cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
                      cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CO ||
                      cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
                      cat == UTF8PROC_CATEGORY_ZP || cat == UTF8PROC_CATEGORY_ZS);
      }
      if (printable) {
        out.append(s, at, i - at);
      } else {
        char buf[16];
        if (cp < 0x100)
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        else if (cp < 0x10000)
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        else
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
        out += buf;
      }
    }
  }
  out += q;
  return out;
}

}  // namespace dkt
