/*
 * Every lookup goes through member, which rejects a value that is not an object. The string
 * readers turn a missing or wrongly typed member into Undecodable, with the key as its text.
 */
#include "src/connectors/json_fields.hpp"

namespace dkt::desktop::json_fields {

using nlohmann::json;

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) throw Undecodable("expected an object");
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string required_string(const json& obj, const char* key) {
  const json* v = member(obj, key);
  // Unlike optional_string, a null here counts as the wrong type.
  if (!v || !v->is_string()) throw Undecodable(key);
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Undecodable(key);
  return v->get<std::string>();
}

}  // namespace dkt::desktop::json_fields
