// Strict JSON text to an ordered document: keys keep their order, a repeated key keeps its
// first place and its last value. Failures throw JSONDecodeError with line and column.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "processing/errors.hpp"

namespace dkt {

// The JSONDecodeError of a text that ends before its value does: all of it could begin a
// JSON text, as a file cut short does.
class JSONCutShort : public JSONDecodeError {
 public:
  using JSONDecodeError::JSONDecodeError;
};

nlohmann::ordered_json parse_json(std::string_view text);

// parse_json's value, or a discarded value where it would throw: for texts from outside (a
// service's reply) that are simply unusable when they are no JSON.
nlohmann::ordered_json parse_json_or_discarded(std::string_view text);

// A document whose top-level member `key`, when it is a list, stays text: `items` holds the
// text of each item (checked as strictly as the rest) and the member an empty list. With
// `fields` named, `fields` holds, for the i-th item and the k-th name, at i * names + k, the
// value text of that member of the item (the last, when a key repeats), empty when the item
// has no such member or is not an object. Views point into `text`.
struct DeferredList {
  nlohmann::ordered_json doc;
  std::vector<std::string_view> items;
  std::vector<std::string_view> fields;
};
// `passed`, when given, is told now and then the offset below which the text is not read again.
DeferredList parse_json_deferring(std::string_view text, std::string_view key,
                                  std::initializer_list<std::string_view> fields = {},
                                  const std::function<void(size_t)>& passed = {});

// The value texts of the named members of an object text that has been checked already, in
// the order of `keys` (the last, when a key repeats); empty where it has none, all empty when
// the text is not an object.
std::vector<std::string_view> parse_json_member_texts(std::string_view checked,
                                                      std::initializer_list<std::string_view> keys);

// Just the named members of an object text that has been checked already; null when the text
// is not an object.
nlohmann::ordered_json parse_json_members(std::string_view checked,
                                          std::initializer_list<std::string_view> keys);

}  // namespace dkt
