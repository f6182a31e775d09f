// The stored-document text form: two-space indentation, ": " after keys, non-ASCII kept,
// floats in their shortest round-trip form with ".0" on whole numbers.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace dkt {

void append_pretty(std::string& out, const nlohmann::ordered_json& value, int depth = 0);
void append_float(std::string& out, double value);

}  // namespace dkt
