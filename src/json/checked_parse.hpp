// Parsing JSON text into the desktop program's value model (keys sorted) while noting keys
// that occur twice in one object, which the model itself would silently collapse. Every reader
// refuses a text that nests deeper than kMaxJsonDepth, so no value of the program is deeper.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dkt::desktop {

struct RepeatedKey {
  // Keys from the root down to the object holding the repeated key ("#" for an array element).
  std::vector<std::string> object_path;
  std::string key;
};

struct CheckedJson {
  nlohmann::json value;
  std::vector<RepeatedKey> repeated;
};

// Throws nlohmann::json::parse_error on text that is not exactly one JSON value (a number too
// large for a double included) or that nests too deep ("Maximum nesting depth exceeded").
CheckedJson parse_checked(std::string_view text);

// The value of a text that is exactly one JSON value; throws parse_error as parse_checked does.
nlohmann::json parse_plain(std::string_view text);

// parse_plain's value, or a discarded value where it would throw (as the reader's own
// non-throwing parse answers).
nlohmann::json parse_or_discarded(std::string_view text);

// "<what went wrong> at line <l> column <c>".
std::string parse_error_text(const nlohmann::json::parse_error& error);

}  // namespace dkt::desktop
