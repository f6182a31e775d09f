/*
 * Writes a JSON value on one line, walking objects and arrays itself to put ", " and ": " between
 * parts and leaving each key and scalar to the library's dump.
 */
#include "processing/json/result_line.hpp"

namespace dkt {

namespace {

void write(const Json& v, std::string& out) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // A key is wrapped in a Json so that it gets string quoting; ensure_ascii escapes non-ASCII,
      // and the replace handler swaps invalid UTF-8 instead of throwing.
      out += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
      out += ": ";
      write(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write(e, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string result_line(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace dkt
