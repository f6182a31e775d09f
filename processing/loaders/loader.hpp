// A loader reads one statement file and hands each transaction to the sink as it goes; a
// failure of the whole file throws, and rows already delivered stay delivered.
#pragma once

#include <functional>

#include "processing/common.hpp"

namespace dkt {

using Sink = std::function<void(Transaction&&)>;
using Loader = std::function<void(const fs::path&, const Sink&)>;

}  // namespace dkt
