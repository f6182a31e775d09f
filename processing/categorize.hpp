// Vendor categorisation of keys the cache does not know: rules, then an optional LLM batch.
#pragma once

#include <vector>

#include "processing/common.hpp"

namespace dkt {

// Ordered object vendor_key -> {"category", "subcategory"}. Writes the unknown-vendor queue.
Json categorize_unknown_vendors(const std::vector<Transaction>& txs, const Json& taxonomy);

}  // namespace dkt
