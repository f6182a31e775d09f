#include "processing/categorize.hpp"

#include <gtest/gtest.h>

#include "llm_mock.hpp"

namespace dkt {
namespace {

using testing::MockMessagesApi;
using testing::ScopedEnv;

std::vector<Transaction> with_keys(const std::vector<std::string>& keys) {
  std::vector<Transaction> txs;
  for (const std::string& key : keys) {
    Transaction tx;
    tx.id = "t_" + std::to_string(txs.size());
    tx.vendor_key = key;
    txs.push_back(tx);
  }
  return txs;
}

const Json& taxonomy() {
  static const Json doc = Json::parse(R"({
    "_meta": {"version": 1, "notes": "test"},
    "categories": [
      {"name": "Restaurants", "kind": "expense", "subcategories": ["Coffee Shop", "Dine-in"]},
      {"name": "Uncategorized", "kind": "expense", "subcategories": ["Needs Review"]}
    ]})");
  return doc;
}

Json pair_of(const std::string& category, const std::string& subcategory) {
  return {{"category", category}, {"subcategory", subcategory}};
}

TEST(RuleCategorize, FirstMatchingRuleByWholeWords) {
  using Hit = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string key;
    Hit expected;
  };
  const Case cases[] = {
      {"tim hortons coffee", std::pair{"Restaurants", "Coffee Shop"}},
      {"cra", std::pair{"Income", "Salary"}},
      {"cra refund", std::pair{"Income", "Salary"}},
      // "gas" (fuel) is listed before "union gas" (utilities).
      {"union gas", std::pair{"Travel", "Gas/Fuel"}},
      {"wendys", std::nullopt},
      {"shell canada", std::pair{"Travel", "Gas/Fuel"}},
      {"shelley's bakery", std::nullopt},
      // Fast food is listed before dine-in.
      {"the pizza kitchen", std::pair{"Restaurants", "Fast Food"}},
      {"apple.com bill", std::pair{"Subscriptions", "Software"}},
      {"applexcom bill", std::nullopt},
      {"espresso_bar", std::nullopt},
      // A combining accent is not a word character, so the word ends before it.
      {"cafe\xcc\x81 paris", std::pair{"Restaurants", "Coffee Shop"}},
      {"islamic relief canada", std::pair{"Charity", "Donations"}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule_categorize(c.key), c.expected) << c.key;
  }
}

TEST(CategorizeUnknownVendors, WithoutKeyNoRequestRulesApplyAndTheRestIsQueued) {
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(key ? "empty key" : "unset key");
    MockMessagesApi api;
    api.answer_text(R"({"acme": {"category": "Restaurants", "subcategory": "Dine-in"}})");
    ScopedEnv api_key("ANTHROPIC_API_KEY", key);
    ScopedEnv base("ANTHROPIC_BASE_URL", api.base_url());
    const fs::path data = testing::fresh_data_dir();

    const Json learned = categorize_unknown_vendors(
        with_keys({"tim hortons coffee", "acme", "", "cra", "acme"}), taxonomy());

    EXPECT_EQ(learned, (Json{{"tim hortons coffee", pair_of("Restaurants", "Coffee Shop")},
                             {"cra", pair_of("Income", "Salary")}}));
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(load_json(data / "unknown_vendors_queue.json"), (Json{{"vendors", {"acme"}}}));
  }
}

TEST(CategorizeUnknownVendors, QueueMergesSortedWithoutRepeatsAndKeepsOtherMembers) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    std::vector<std::string> keys;
    Json expected;
  };
  const Case cases[] = {
      {"written even when every key had a rule",
       std::nullopt,
       {"tim hortons coffee"},
       Json{{"vendors", Json::array()}}},
      {"existing keys sorted with the new one",
       R"({"vendors": ["b", "a"]})",
       {"c"},
       Json{{"vendors", {"a", "b", "c"}}}},
      {"no repeats, other members kept in place",
       R"({"note": "mine", "vendors": ["zeta", "alpha"], "extra": [1]})",
       {"alpha", "beta", "beta"},
       Json{{"note", "mine"}, {"vendors", {"alpha", "beta", "zeta"}}, {"extra", {1}}}},
      {"absent member starts empty",
       R"({"other": true})",
       {"b", "a"},
       Json{{"other", true}, {"vendors", {"a", "b"}}}},
      {"code-point order",
       std::nullopt,
       {"\xc3\xa9picerie", "zoo", "Zed"},
       Json{{"vendors", {"Zed", "zoo", "\xc3\xa9picerie"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv api_key("ANTHROPIC_API_KEY", std::nullopt);
    const fs::path data = testing::fresh_data_dir();
    const fs::path queue = data / "unknown_vendors_queue.json";
    if (c.existing) testing::write_file(queue, *c.existing);

    categorize_unknown_vendors(with_keys(c.keys), taxonomy());

    EXPECT_EQ(load_json(queue), c.expected);
  }
}

TEST(CategorizeUnknownVendors, UnreadableQueueFailsTheStepAndStaysAsItWas) {
  struct Case {
    std::string text;
    std::string kind;
  };
  const Case cases[] = {
      {R"({"vendors": ["a",)", "JSONDecodeError"},
      {R"(["a", "b"])", "TypeError"},
      {R"({"vendors": "a"})", "TypeError"},
      {R"({"vendors": ["a", 7]})", "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedEnv api_key("ANTHROPIC_API_KEY", std::nullopt);
    const fs::path data = testing::fresh_data_dir();
    const fs::path queue = data / "unknown_vendors_queue.json";
    testing::write_file(queue, c.text);

    try {
      categorize_unknown_vendors(with_keys({"acme", "cra"}), taxonomy());
      ADD_FAILURE() << "the step did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(error_kind(e), c.kind) << e.what();
    }
    EXPECT_EQ(testing::read_file(queue), c.text);
  }
}

}  // namespace
}  // namespace dkt
