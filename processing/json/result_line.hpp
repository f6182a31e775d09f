// One-line JSON as the sidecars print their results: ", " between members, ": " after keys,
// every non-ASCII character escaped as \uXXXX (surrogate pairs above U+FFFF).
#pragma once

#include <string>

#include "processing/json/document.hpp"

namespace dkt {

std::string result_line(const Json& value);

}  // namespace dkt
