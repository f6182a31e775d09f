// Vendor categorisation of keys the cache does not know: rules, then an optional LLM batch.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/records/transaction.hpp"

namespace dkt {

struct Rule {
  std::string_view pattern;
  std::string_view category;
  std::string_view subcategory;
};

// Searched in order in the lower-case vendor key; the first hit wins.
extern const std::array<Rule, 13> RULES;

// (category, subcategory) of the first matching rule; nothing for an empty key or no match.
std::optional<std::pair<std::string, std::string>> rule_categorize(std::string_view vendor_key);

// Ordered object vendor_key -> {"category", "subcategory"}. Writes the unknown-vendor queue.
Json categorize_unknown_vendors(const std::vector<Transaction>& txs, const Json& taxonomy);

namespace detail {
// One Messages request for all keys when ANTHROPIC_API_KEY is set; answers the validated
// mapping, empty when there is no key or the answer is not JSON. Throws when the request
// fails or the answer is JSON but not an object.
Json llm_batch(const std::vector<std::string>& keys, const Json& taxonomy);
}  // namespace detail

}  // namespace dkt
