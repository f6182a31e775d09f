// The document type every stored JSON file is read into: members keep their order.
#pragma once

#include <nlohmann/json.hpp>

namespace dkt {

using Json = nlohmann::ordered_json;

}  // namespace dkt
