// What the merge, the records' questions and the saved text share: plain readings of a stored
// record's fields, a row taking a stored record's user fields, and where a raw row is written.
#pragma once

#include <string>

#include "processing/json/document.hpp"
#include "processing/month/month_records.hpp"

namespace dkt::detail {

inline std::string text_field(const Json& t, const char* key) {
  auto it = t.find(key);
  return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A field's value as a condition: missing, null, false, zero and empty values are false.
inline bool truthy(const Json& t, const char* key) {
  auto it = t.find(key);
  if (it == t.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return true;
}

// The stored record's user fields over the row. Fields of the usual types stay typed; any
// other value turns the record into a document that carries it as it is.
MonthRecord keep_user_fields(MonthRecord&& row, const Json& old);

// Document, transactions list, record: the raw row's place in the saved text.
inline constexpr int kRawDepth = 3;

}  // namespace dkt::detail
