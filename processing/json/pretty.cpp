/*
 * Writes an ordered JSON document as indented text. append_pretty walks the value recursively,
 * hands strings and keys to append_json_string and floating numbers to append_float, and uses
 * indent for two spaces per level. Each object member or array item goes on its own line one level
 * deeper, items are separated by ",\n", and the closing bracket sits on a line at the caller's
 * depth; empty containers stay "{}" or "[]". Everything is appended to the caller's string, so
 * nested calls share one buffer and nothing is returned.
 */
#include "processing/json/pretty.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

// Two spaces per level: depth 3 appends six spaces.
void indent(std::string& out, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

void append_json_string(std::string& out, std::string_view raw) {
  // Most texts are plain ASCII with nothing to escape: one look at each byte, then a copy.
  const bool plain = std::all_of(raw.begin(), raw.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += raw;
    out += '"';
    return;
  }
  // Invalid UTF-8 is replaced before escaping, so the output holds only valid sequences; the
  // replacement lives in `clean` for as long as `s` points at it.
  std::string_view s = raw;
  std::string clean;
  if (!text::valid_utf8(raw)) {
    clean = text::sanitize_utf8(raw);
    s = clean;
  }
  out += '"';
  // `run` marks the first byte not yet copied, so bytes that need no escape are copied in one
  // append when the next escape or the end is reached.
  size_t run = 0;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes 0x80 and above pass unescaped here, unlike the fast path's test, so non-ASCII text is
    // kept as it is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  // Copies the tail after the last escape: for a\nb this appends "b".
  out.append(s, run, n - run);
  out += '"';
}

// The repr of a float: shortest digits; exponent form below 1e-4 or from 1e16 on.
void append_float(std::string& out, double v) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char sci[64];
  // Scientific form gives the shortest digits that read back to v: 1234.5 gives "1.2345e+03".
  // Those digits and the exponent are split apart and laid out again below.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = text.find('e');
  // For "1.2345e+03", exp is 3 and digits becomes "12345".
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string digits;
  bool negative = text[0] == '-';
  for (char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  if (negative) out += '-';
  // 1e-05 stays "1e-05" and 1e16 becomes "1e+16", with at least two exponent digits.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += buf;
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
}

void append_pretty(std::string& out, const nlohmann::ordered_json& v, int depth) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::object: {
      const auto& members = v.get_ref<const nlohmann::ordered_json::object_t&>();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      // Members come out in the object's stored order, and keys get the same escaping as string
      // values.
      for (const auto& [key, value] : members) {
        if (!first) out += ",\n";
        first = false;
        indent(out, depth + 1);
        append_json_string(out, key);
        out += ": ";
        append_pretty(out, value, depth + 1);
      }
      out += '\n';
      indent(out, depth);
      out += '}';
      return;
    }
    case T::array: {
      const auto& items = v.get_ref<const nlohmann::ordered_json::array_t&>();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : items) {
        if (!first) out += ",\n";
        first = false;
        indent(out, depth + 1);
        append_pretty(out, item, depth + 1);
      }
      out += '\n';
      indent(out, depth);
      out += ']';
      return;
    }
    case T::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::number_float:
      append_float(out, v.get<double>());
      return;
    // Integers print as plain digits without ".0", so a stored integer stays distinguishable from
    // a float.
    case T::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    // Null and any remaining type, such as a discarded value, are written as null.
    default:
      out += "null";
  }
}

}  // namespace dkt
