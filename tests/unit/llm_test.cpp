// The batched Messages request against a loopback stand-in for the API.
#include <gtest/gtest.h>

#include <functional>

#include "processing/errors.hpp"
#include "processing/month/categorize.hpp"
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

constexpr const char* kKey = "sk-test-0123456789abcdef";
// Lists nested far deeper than any reader follows.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

// Parsed once and kept for every test. The four categories and their subcategories appear in the
// system prompt in this same order, and Transfer's empty list is what the "subcategory outside its
// category" case falls back from.
const Json& taxonomy() {
  static const Json doc = Json::parse(R"({
    "_meta": {"version": 1, "notes": "test"},
    "categories": [
      {"name": "Restaurants", "kind": "expense", "subcategories": ["Coffee Shop", "Fast Food"]},
      {"name": "Charity", "kind": "expense", "subcategories": ["Zakat", "Donations"]},
      {"name": "Transfer", "kind": "transfer", "subcategories": []},
      {"name": "Uncategorized", "kind": "expense", "subcategories": ["Needs Review"]}
    ]})");
  return doc;
}

Json pair_of(const std::string& category, const std::string& subcategory) {
  return {{"category", category}, {"subcategory", subcategory}};
}

Json text_block(const std::string& text) {
  return {{"type", "text"}, {"text", text}};
}

// One run with a key and the mock as the API; the vendors in every run are the same.
struct KeyedRun {
  // Members are built in declaration order, not in the order of this list, so `dir` exists before
  // `data` reads its path. The three ScopedEnv members hold the key, base URL and proxy bypass for
  // the run's lifetime. `init_data_paths` points storage, and with it the queue file, at the
  // temporary folder.
  explicit KeyedRun(const std::string& base_url)
      : key("ANTHROPIC_API_KEY", kKey),
        base("ANTHROPIC_BASE_URL", base_url),
        direct("no_proxy", "127.0.0.1"),
        data(dir.path()),
        queue(data / "unknown_vendors_queue.json") {
    init_data_paths(data);
  }

  // Of the four keys, "tim hortons coffee" never reaches the API: the expected prompt below lists
  // only the other three, and every answer case still learns it as Restaurants / Coffee Shop. The
  // result maps each learned key to its category pair, and keys left unlearned end up in the queue
  // file.
  Json categorize() {
    return categorize_unknown_vendors(with_keys({"tim hortons coffee", "acme widgets",
                                                 "boulangerie \xc3\xa9t\xc3\xa9", "mystery"}),
                                      taxonomy());
  }

  ScopedEnv key;
  ScopedEnv base;
  ScopedEnv direct;  // a proxy in the environment must not take loopback requests
  test::TempDir dir;
  fs::path data;
  fs::path queue;
};

// Each suffix gets a fresh mock and run, so a request seen under one suffix cannot satisfy the
// other.
TEST(LlmBatch, RequestCarriesTheApiHeadersModelAndPrompts) {
  // A base URL with a trailing slash still reaches /v1/messages.
  for (const std::string suffix : {"", "/"}) {
    SCOPED_TRACE("base suffix '" + suffix + "'");
    MockMessagesApi api;
    api.answer_text("{}");
    KeyedRun run(api.base_url() + suffix);
    run.categorize();

    // The three unresolved vendors go out in a single batched request, not one request each.
    const auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    const MockMessagesApi::Seen& request = seen[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/messages");
    auto header = [&](const std::string& name) {
      auto it = request.headers.find(name);
      return it == request.headers.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("x-api-key"), kKey);
    EXPECT_EQ(header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(header("content-type"), "application/json");

    // Built from the taxonomy line by line; a category with no subcategories still gets its line,
    // ending in ": " with nothing after it.
    const std::string system =
        "You sort merchant and vendor names into a fixed taxonomy for a household "
        "money-management application.\n"
        "Reply with strict JSON: a single object that maps each given vendor key to an object "
        "with \"category\" (one of the category names listed below) and \"subcategory\" (one of "
        "that category's subcategories).\n"
        "Pick the closest match. Never invent categories. Answer \"Uncategorized\" / \"Needs "
        "Review\" only when a key cannot be classified at all.\n"
        "\n"
        "Taxonomy:\n"
        "- Restaurants (expense): Coffee Shop, Fast Food\n"
        "- Charity (expense): Zakat, Donations\n"
        "- Transfer (transfer): \n"
        "- Uncategorized (expense): Needs Review\n";
    const std::string user =
        "Categorize these vendor keys (lowercase, normalized merchant strings):\n"
        "[\n"
        "  \"acme widgets\",\n"
        "  \"boulangerie \xc3\xa9t\xc3\xa9\",\n"
        "  \"mystery\"\n"
        "]\n"
        "\n"
        "Return JSON only.";
    const nlohmann::json expected = {
        {"model", "claude-haiku-4-5-20251001"},
        {"max_tokens", 2000},
        {"system", system},
        {"messages", {{{"role", "user"}, {"content", user}}}},
    };
    // Comparing parsed JSON rather than text makes member order and whitespace in the body
    // irrelevant.
    EXPECT_EQ(nlohmann::json::parse(request.body), expected);
  }
}

TEST(LlmBatch, AnswerIsUnfencedParsedAndValidatedAgainstTheTaxonomy) {
  const Json rule_hit = {{"tim hortons coffee", pair_of("Restaurants", "Coffee Shop")}};
  auto with_rule_hit = [&](const Json& more) {
    Json all = rule_hit;
    for (const auto& [k, v] : more.items()) all[k] = v;
    return all;
  };
  // `blocks` is the content array the mock replies with, `learned` is what categorize returns, and
  // `queued` is the expected vendor list in the queue file afterwards.
  struct Case {
    std::string name;
    Json blocks;
    Json learned;
    std::vector<std::string> queued;
  };
  // The cases pin the validation rules. An unknown category becomes Uncategorized / Needs Review,
  // and so does a missing one. A subcategory not in its category becomes that category's first
  // subcategory (Restaurants + Bakery gives Coffee Shop). A case-insensitive match takes the
  // taxonomy's spelling ("fast food" gives Fast Food). A category with no subcategories takes
  // Needs Review. Non-object entries are skipped and stay queued. Unparseable or overly deep text
  // learns nothing beyond the rule hit and does not throw.
  const Case cases[] = {
      {"fenced with json tag",
       {text_block("```json\n{\"acme widgets\": {\"category\": \"Charity\", \"subcategory\": "
                   "\"Donations\"}}\n```")},
       with_rule_hit({{"acme widgets", pair_of("Charity", "Donations")}}),
       {"boulangerie \xc3\xa9t\xc3\xa9", "mystery"}},
      {"bare fence with padding",
       {text_block("\n  ```\n{\"mystery\": {\"category\": \"Charity\", \"subcategory\": "
                   "\"Zakat\"}}\n```\n ")},
       with_rule_hit({{"mystery", pair_of("Charity", "Zakat")}}),
       {"acme widgets", "boulangerie \xc3\xa9t\xc3\xa9"}},
      {"texts of several blocks joined",
       {text_block("{\"acme widgets\": "), Json{{"type", "tool_use"}, {"id", "x"}},
        text_block("{\"category\": \"Charity\", \"subcategory\": \"Zakat\"}}")},
       with_rule_hit({{"acme widgets", pair_of("Charity", "Zakat")}}),
       {"boulangerie \xc3\xa9t\xc3\xa9", "mystery"}},
      {"unknown category",
       {text_block(R"({"acme widgets": {"category": "Food", "subcategory": "Bakery"}})")},
       with_rule_hit({{"acme widgets", pair_of("Uncategorized", "Needs Review")}}),
       {"boulangerie \xc3\xa9t\xc3\xa9", "mystery"}},
      {"subcategory outside its category",
       {text_block(R"({"acme widgets": {"category": "Restaurants", "subcategory": "Bakery"},
                      "boulangerie été": {"category": "Restaurants", "subcategory": "fast food"},
                      "mystery": {"category": "Transfer", "subcategory": "Internal"}})")},
       with_rule_hit({{"acme widgets", pair_of("Restaurants", "Coffee Shop")},
                      {"boulangerie \xc3\xa9t\xc3\xa9", pair_of("Restaurants", "Fast Food")},
                      {"mystery", pair_of("Transfer", "Needs Review")}}),
       {}},
      {"missing members take their defaults",
       {text_block(R"({"acme widgets": {}, "mystery": {"category": "Charity"}})")},
       with_rule_hit({{"acme widgets", pair_of("Uncategorized", "Needs Review")},
                      {"mystery", pair_of("Charity", "Zakat")}}),
       {"boulangerie \xc3\xa9t\xc3\xa9"}},
      {"non-object entries skipped",
       {text_block(R"({"acme widgets": "Charity", "mystery": null,
                      "boulangerie été": {"category": "Charity", "subcategory": "Zakat"}})")},
       with_rule_hit({{"boulangerie \xc3\xa9t\xc3\xa9", pair_of("Charity", "Zakat")}}),
       {"acme widgets", "mystery"}},
      {"answer may name other keys",
       {text_block(R"({"tim hortons coffee": {"category": "Charity", "subcategory": "Zakat"},
                      "other shop": {"category": "Charity", "subcategory": "Donations"}})")},
       Json{{"tim hortons coffee", pair_of("Charity", "Zakat")},
            {"other shop", pair_of("Charity", "Donations")}},
       {"acme widgets", "boulangerie \xc3\xa9t\xc3\xa9", "mystery"}},
      {"not JSON",
       {text_block("acme widgets looks like a charity to me")},
       rule_hit,
       {"acme widgets", "boulangerie \xc3\xa9t\xc3\xa9", "mystery"}},
      {"nested too deep to read",
       {text_block(R"({"acme widgets": {"category": )" + kDeep + "}}")},
       rule_hit,
       {"acme widgets", "boulangerie \xc3\xa9t\xc3\xa9", "mystery"}},
  };
  // A fresh mock and temporary folder per case keep one case's queue file from feeding the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockMessagesApi api;
    api.answer_blocks(c.blocks);
    KeyedRun run(api.base_url());

    EXPECT_EQ(run.categorize(), c.learned);
    // The queue holds exactly the asked-for keys the answer did not classify. Extra keys the
    // answer names are learned but never queued.
    EXPECT_EQ(load_json(run.queue), (Json{{"vendors", c.queued}}));
  }
}

TEST(LlmBatch, FailedRequestFailsTheStepWithoutTouchingTheQueue) {
  struct Case {
    std::string name;
    std::function<void(MockMessagesApi&)> setup;  // empty: nothing listens
    std::string kind;
    std::string in_message;
  };
  // Error kinds are compared as strings from `error_kind`. In the 401 case the key is echoed back
  // in the API's message and must come out as "[redacted]". A reply that parses as JSON but lacks
  // content, and one nested too deep to parse, both report "no content blocks".
  const Case cases[] = {
      {"server error",
       [](MockMessagesApi& api) {
         api.answer(500, R"({"type": "error", "error": {"type": "api_error", "message": "boom"}})");
       },
       "RuntimeError", "HTTP 500 (api_error: boom)"},
      {"rejected key echoed back",
       [](MockMessagesApi& api) {
         api.answer(
             401,
             std::string(
                 R"({"type": "error", "error": {"type": "authentication_error", "message": "bad key )") +
                 kKey + "\"}}");
       },
       "RuntimeError", "HTTP 401 (authentication_error: bad key [redacted])"},
      {"reply that is not a message", [](MockMessagesApi& api) { api.answer(200, "<html>"); },
       "RuntimeError", "no content blocks"},
      {"reply nested too deep to read",
       [](MockMessagesApi& api) { api.answer(200, R"({"content": [], "extra": )" + kDeep + "}"); },
       "RuntimeError", "no content blocks"},
      {"answer is JSON but not an object",
       [](MockMessagesApi& api) { api.answer_text("```json\n[\"acme widgets\"]\n```"); },
       "TypeError", "not an object"},
      {"connection refused", nullptr, "OSError", "Messages request failed"},
      {"no reply in time", [](MockMessagesApi& api) { api.hang(); }, "TimeoutError", "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockMessagesApi api;
    // Made for every case but used only when `setup` is empty, giving a base URL where the
    // connection is refused.
    RefusedPort refused;
    if (c.setup) c.setup(api);
    // Keeps the hanging-server case to a 300 ms wait instead of the default timeout.
    ScopedEnv short_wait("DKT_LLM_TIMEOUT_MS", "300");
    KeyedRun run(c.setup ? api.base_url() : refused.base_url());
    // A queue written before the run must survive byte for byte, showing a failed request leaves
    // it untouched.
    const std::string before = R"({"vendors": ["old"]})";
    test::write_file(run.queue, before);

    try {
      run.categorize();
      // Reached only when categorize returns normally, which every case here treats as a failure.
      ADD_FAILURE() << "the step did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(error_kind(e), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
      // No error text may carry the API key, whether the key came from the server's reply or from
      // the request.
      EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::read_file(run.queue), before);
  }
}

}  // namespace
}  // namespace dkt
