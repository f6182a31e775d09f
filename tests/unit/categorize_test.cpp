/*
 * Tests the vendor categorization step. rule_categorize maps a vendor key to a category pair by
 * the first rule whose words appear whole in it. categorize_unknown_vendors applies those rules,
 * makes no request when the API key variable is unset or empty, and merges every key left without
 * a rule into the vendor queue file in the data folder, failing without touching that file when it
 * cannot be read. The pipeline tests run process over a one-file statement whose detection and
 * loading are replaced by lambdas, then read back the month file, the category cache and the
 * queue. Each case makes its own TempDir and points init_data_paths at it, so no case sees
 * another's files.
 */
#include "processing/month/categorize.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "processing/errors.hpp"
#include "processing/month/process_month.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "support/messages_mock.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

using test::MockMessagesApi;
using test::RefusedPort;
using test::ScopedEnv;
using test::with_keys;

// Parsed once into a function-local static and returned by reference, so every test shares one
// two-category taxonomy. "Uncategorized"/"Needs Review" is the pair that rows without a category
// end up with in the pipeline tests below.
const Json& taxonomy() {
  static const Json doc = Json::parse(R"({
    "_meta": {"version": 1, "notes": "test"},
    "categories": [
      {"name": "Restaurants", "kind": "expense", "subcategories": ["Coffee Shop", "Dine-in"]},
      {"name": "Uncategorized", "kind": "expense", "subcategories": ["Needs Review"]}
    ]})");
  return doc;
}

// The {category, subcategory} object shape that learned results and saved month rows are compared
// against.
Json pair_of(const std::string& category, const std::string& subcategory) {
  return {{"category", category}, {"subcategory", subcategory}};
}

// Rules are tried in list order and only whole words count: "shell canada" hits while "shelley's
// bakery" does not, "applexcom" misses the rule word "apple.com", and "cra refund" still hits
// because "cra" is a whole word at its start.
TEST(RuleCategorize, FirstMatchingRuleByWholeWords) {
  using Hit = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string key;
    // std::nullopt means no rule matched at all.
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
    // Streaming the key labels a failing case with its input.
    EXPECT_EQ(rule_categorize(c.key), c.expected) << c.key;
  }
}

TEST(CategorizeUnknownVendors, WithoutKeyNoRequestRulesApplyAndTheRestIsQueued) {
  // Run twice, with the variable unset and with it set to an empty string; both must count as
  // having no key.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(key ? "empty key" : "unset key");
    MockMessagesApi api;
    // Primed with an answer for "acme", so acme's absence from the result together with the empty
    // request list proves nothing was asked.
    api.answer_text(R"({"acme": {"category": "Restaurants", "subcategory": "Dine-in"}})");
    ScopedEnv api_key("ANTHROPIC_API_KEY", key);
    ScopedEnv base("ANTHROPIC_BASE_URL", api.base_url());
    const test::TempDir dir;
    // Points storage at this case's temp folder, so the queue file below lands there and not in
    // the folder of an earlier case.
    init_data_paths(dir.path());
    const fs::path data = dir.path();

    // The input holds "acme" twice and one empty key: only the two rule hits are learned, and
    // neither the empty key nor a second "acme" shows up anywhere.
    const Json learned = categorize_unknown_vendors(
        with_keys({"tim hortons coffee", "acme", "", "cra", "acme"}), taxonomy());

    EXPECT_EQ(learned, (Json{{"tim hortons coffee", pair_of("Restaurants", "Coffee Shop")},
                             {"cra", pair_of("Income", "Salary")}}));
    EXPECT_TRUE(api.requests().empty());
    // The queue holds "acme" once: repeats collapse into one entry and the empty key is not
    // queued.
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
  // The file is written even when nothing is left to queue; the vendors member is then an empty
  // array.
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
    // With no key nothing is sent, so every key without a rule goes to the queue.
    ScopedEnv api_key("ANTHROPIC_API_KEY", std::nullopt);
    const test::TempDir dir;
    init_data_paths(dir.path());
    const fs::path data = dir.path();
    const fs::path queue = data / "unknown_vendors_queue.json";
    // A case with no existing text starts with no queue file at all.
    if (c.existing) test::write_file(queue, *c.existing);

    categorize_unknown_vendors(with_keys(c.keys), taxonomy());

    EXPECT_EQ(load_json(queue), c.expected);
  }
}

TEST(CategorizeUnknownVendors, UnreadableQueueFailsTheStepAndStaysAsItWas) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Shared prefix of the parse failures; the bracketed tail tells an empty file, a text cut short
  // and a text that is no JSON apart.
  const std::string damaged = "JSONDecodeError: unknown_vendors_queue.json is not valid JSON (";
  const Case cases[] = {
      {"", damaged + "empty file)"},
      {R"({"vendors": ["a",)", damaged + "cut short: Expecting value: line 1 column 18 (char 17))"},
      {std::string(20, '\0'), damaged + "Expecting value: line 1 column 1 (char 0))"},
      {R"(["a", "b"])", "TypeError: unknown_vendors_queue.json is not a JSON object"},
      {R"({"vendors": "a"})", "TypeError: 'vendors' of unknown_vendors_queue.json is not a list"},
      {R"({"vendors": ["a", 7]})",
       "TypeError: 'vendors' of unknown_vendors_queue.json holds a non-text entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedEnv api_key("ANTHROPIC_API_KEY", std::nullopt);
    const test::TempDir dir;
    init_data_paths(dir.path());
    const fs::path data = dir.path();
    const fs::path queue = data / "unknown_vendors_queue.json";
    test::write_file(queue, c.text);

    // A try block instead of EXPECT_THROW so the exact message can be checked through error_text.
    try {
      categorize_unknown_vendors(with_keys({"acme", "cra"}), taxonomy());
      ADD_FAILURE() << "the step did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(error_text(e), c.error);
    }
    // The raw bytes are compared because several of these texts cannot be parsed; the failed step
    // must not have rewritten the file.
    EXPECT_EQ(test::read_file(queue), c.text);
  }
}

// A data folder with the three documents a run needs and one statement of two rows: one
// vendor a rule knows and one nobody knows.
struct PipelineRun {
  // Writes the three documents, with the shared taxonomy as categories and a cache with no
  // vendors, then records the cache text so a test can check later that it was not rewritten.
  PipelineRun() {
    init_data_paths(data);
    save_json(data / "portals.json", Json{{"portals", Json::array()}});
    save_json(data / "categories.json", taxonomy());
    save_json(data / "category_cache.json",
              Json{{"_meta", {{"version", 1}}}, {"vendors", Json::object()}});
    cache_before = test::read_file(data / "category_cache.json");
    // The statement's contents are never parsed, since detection and loading are replaced in
    // run().
    test::write_file(statement, "rows\n");
  }

  ProcessOutcome run() {
    PipelineDeps deps = default_pipeline_deps();
    // Every file is detected as the "teststatement" portal, whatever it holds.
    deps.detect = [](const fs::path&) { return std::string("teststatement"); };
    // Sends the same two transactions through the sink for any file, one vendor a rule knows and
    // one none does.
    deps.load = [](const fs::path&, const Json&, Json*, const Sink& sink) {
      for (const char* key : {"tim hortons coffee", "acme widgets"}) {
        Transaction tx;
        // The id is built from the key so the two rows differ.
        tx.id = std::string("teststatement_") + key;
        tx.date = "2025-04-05";
        tx.vendor_raw = key;
        tx.vendor_key = key;
        tx.amount = 4.5;
        tx.portal = "teststatement";
        sink(std::move(tx));
      }
    };
    // The current date is fixed so the run does not depend on the clock.
    deps.today = [] { return std::string("2025-05-01"); };
    std::ostringstream out;
    // Processes month "2025-04" from the one statement; the printed report goes to `out` and is
    // thrown away.
    return process("2025-04", std::nullopt, {statement}, deps, out);
  }

  // Maps each saved row's vendor_key to its pair; the keys become object members, so this relies
  // on the two rows having different keys.
  Json categories_saved() const {
    const Json month = load_json(data / "processed" / "2025-04.json");
    Json pairs = Json::object();
    for (const Json& t : month["transactions"]) {
      pairs[t["vendor_key"].get<std::string>()] = pair_of(t["category"], t["subcategory"]);
    }
    return pairs;
  }

  // Members are initialised in declaration order, so `dir` must stay above `data`, which is built
  // from dir.path().
  test::TempDir dir;
  fs::path data = dir.path();
  fs::path statement = data / "statement.csv";
  std::string cache_before;
};

// With no key the rule hit is saved with its pair and stored in the cache, and the unknown vendor
// is saved uncategorised and queued.
TEST(CategorizeInPipeline, RuleHitsAreSavedAndCachedAndTheRestQueued) {
  ScopedEnv api_key("ANTHROPIC_API_KEY", std::nullopt);
  PipelineRun run;
  const ProcessOutcome outcome = run.run();

  // An empty notes array means no step reported a failure.
  EXPECT_EQ(outcome.notes, Json::array());
  EXPECT_EQ(run.categories_saved(),
            (Json{{"tim hortons coffee", pair_of("Restaurants", "Coffee Shop")},
                  {"acme widgets", pair_of("Uncategorized", "Needs Review")}}));
  // The cache gets only the rule hit, and the test expects its source member to read "llm".
  EXPECT_EQ(
      load_json(run.data / "category_cache.json")["vendors"],
      (Json{{"tim hortons coffee",
             {{"category", "Restaurants"}, {"subcategory", "Coffee Shop"}, {"source", "llm"}}}}));
  EXPECT_EQ(load_json(run.data / "unknown_vendors_queue.json"),
            (Json{{"vendors", {"acme widgets"}}}));
}

// Three ways the request can fail with a key set. Each must give exactly one note from the
// categorizer, still write the month with both rows uncategorised, leave the cache text as it was
// and create no queue file.
TEST(CategorizeInPipeline, FailedRequestLeavesRowsUncategorisedAndTheCacheUnsaved) {
  struct Case {
    std::string name;
    std::function<void(MockMessagesApi&)> setup;  // empty: nothing listens
  };
  const Case cases[] = {
      {"server error", [](MockMessagesApi& api) { api.answer(500, "{}"); }},
      {"connection refused", nullptr},
      {"no reply in time", [](MockMessagesApi& api) { api.hang(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockMessagesApi api;
    RefusedPort refused;
    if (c.setup) c.setup(api);
    ScopedEnv api_key("ANTHROPIC_API_KEY", "sk-test-pipeline");
    ScopedEnv base("ANTHROPIC_BASE_URL", c.setup ? api.base_url() : refused.base_url());
    // Keeps any proxy from the environment out of the way of requests to the local server.
    ScopedEnv direct("no_proxy", "127.0.0.1");
    // A short limit keeps the hanging case fast.
    ScopedEnv short_wait("DKT_LLM_TIMEOUT_MS", "300");
    PipelineRun run;
    const ProcessOutcome outcome = run.run();

    ASSERT_EQ(outcome.notes.size(), 1u);
    EXPECT_EQ(outcome.notes[0]["file"], "(categorizer)");
    const std::string message = outcome.notes[0]["message"];
    // rfind with position 0 only matches at the start, so this checks the message begins with the
    // prefix.
    EXPECT_EQ(message.rfind("Categorization step failed: ", 0), 0u) << message;
    // The count is 2, not 1: after a failed request even the row a rule knows is saved as
    // 'Uncategorized'.
    EXPECT_NE(
        message.find(". 2 transaction(s) saved as 'Uncategorized'; re-run the pipeline to retry."),
        std::string::npos)
        << message;
    EXPECT_EQ(outcome.touched_months, std::vector<std::string>{"2025-04"});
    EXPECT_EQ(run.categories_saved(),
              (Json{{"tim hortons coffee", pair_of("Uncategorized", "Needs Review")},
                    {"acme widgets", pair_of("Uncategorized", "Needs Review")}}));
    // The cache is compared as raw text against what was written before the run, so any rewrite,
    // even with the same content, would fail.
    EXPECT_EQ(test::read_file(run.data / "category_cache.json"), run.cache_before);
    EXPECT_FALSE(fs::exists(run.data / "unknown_vendors_queue.json"));
  }
}

}  // namespace
}  // namespace dkt
