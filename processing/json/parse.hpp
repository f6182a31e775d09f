// Strict JSON text to an ordered document: keys keep their order, a repeated key keeps its
// first place and its last value. Failures throw JSONDecodeError with line and column.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace dkt {

nlohmann::ordered_json parse_json(std::string_view text);

}  // namespace dkt
