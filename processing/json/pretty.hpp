// The stored-document text form: two-space indentation, ": " after keys, non-ASCII kept,
// floats in their shortest round-trip form with ".0" on whole numbers.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dkt {

void append_pretty(std::string& out, const nlohmann::ordered_json& value, int depth = 0);
void append_float(std::string& out, double value);
// A string in quotes with its escapes; invalid UTF-8 is replaced first.
void append_json_string(std::string& out, std::string_view text);
// Whether a valid UTF-8 text is exactly what append_pretty writes, at `depth`, for the document
// that parse_json reads from it, so the text can stand for that document without a parse.
// `checked(n)` hears every few megabytes that the first n bytes are checked; keys of objects
// still open are read again when those close.
bool is_pretty_form(std::string_view text, int depth = 0,
                    const std::function<void(size_t)>& checked = {});

}  // namespace dkt
