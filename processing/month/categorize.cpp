/*
 * Turns vendor keys into category and subcategory pairs. An ordered list of regex rules is tried
 * first, then a single Messages API request covers the keys no rule matched, and its answer is
 * checked against the taxonomy. categorize_unknown_vendors removes duplicate keys, applies the
 * rules, passes the rest to llm_batch and merges both results. Keys the model leaves unanswered
 * are added to the queue file of unknown vendors. llm_batch builds a system prompt from the
 * taxonomy, joins the reply's text blocks, strips code fences, then parses and validates the
 * result.
 */
#include "processing/month/categorize.hpp"

#include <cstdlib>
#include <memory>
#include <set>
#include <unordered_set>

#include "processing/errors.hpp"
#include "processing/json/parse.hpp"
#include "processing/llm/messages_client.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

// Order decides ties: "taco bell" matches the Fast Food rule before it can reach the telecom rule
// that lists "bell".
const std::array<Rule, 13> RULES = {{
    {R"(\b(coffee|cafe|caffe|espresso)\b)", "Restaurants", "Coffee Shop"},
    {R"(\b(pizza|burger|kfc|popeyes|taco bell|chipotle|wendy|harvey)\b)", "Restaurants",
     "Fast Food"},
    {R"(\b(restaurant|grill|kitchen|bistro|diner|bbq|kabob|kebab|biryani|shawarma|sushi|thai|chinese|indian)\b)",
     "Restaurants", "Dine-in"},
    {R"(\b(grocer|supermarket|market|fresh|farms|halal meat|butcher|food basics)\b)", "Groceries",
     "Supermarket"},
    {R"(\b(pharmacy|drug mart|rexall|guardian)\b)", "Health", "Pharmacy"},
    {R"(\b(petro|shell|esso|husky|ultramar|gas|fuel|chevron|mobil)\b)", "Travel", "Gas/Fuel"},
    {R"(\b(rogers|bell|telus|fido|koodo|chatr|freedom mobile|virgin mobile)\b)", "Household",
     "Internet/Phone"},
    {R"(\b(hydro|enbridge|gas company|water|utility|union gas)\b)", "Household", "Utilities"},
    {R"(\b(monthly plan fee|service charge|nsf|overdraft|interest charge|annual fee)\b)",
     "Financial", "Bank Fees"},
    {R"(\b(payroll|direct deposit|salary|gov|cra refund|cesb|gst|hst|cra)\b)", "Income", "Salary"},
    {R"(\b(presto|ttc|go transit|via rail|metrolinx)\b)", "Travel", "Public Transit"},
    {R"(\b(netflix|spotify|disney|crave|apple\.com|google one|icloud|youtube premium|prime video)\b)",
     "Subscriptions", "Software"},
    {R"(\b(zakat|sadaqah|islamic relief|annur|masjid|mosque|charity|foundation)\b)", "Charity",
     "Donations"},
}};

std::optional<std::pair<std::string, std::string>> rule_categorize(std::string_view vendor_key) {
  // Compiled once, on the first call; compiled[i] is the pattern of RULES[i].
  static const auto compiled = [] {
    std::vector<std::unique_ptr<text::Regex>> out;
    for (const Rule& rule : RULES) out.push_back(std::make_unique<text::Regex>(rule.pattern));
    return out;
  }();
  if (vendor_key.empty()) return std::nullopt;
  for (size_t i = 0; i < RULES.size(); ++i) {
    if (compiled[i]->search(vendor_key)) {
      return std::pair{std::string(RULES[i].category), std::string(RULES[i].subcategory)};
    }
  }
  return std::nullopt;
}

namespace {

constexpr const char* kModel = "claude-haiku-4-5-20251001";
constexpr int kMaxTokens = 2000;

const Json& no_items() {
  static const Json none = Json::array();
  return none;
}

// Every item must be a string; get throws on any other type.
std::string join(const Json& items, std::string_view separator) {
  std::string out;
  for (const Json& item : items) {
    if (!out.empty()) out += separator;
    out += item.get<std::string>();
  }
  return out;
}

const Json& categories_of(const Json& taxonomy) {
  auto it = taxonomy.find("categories");
  return it != taxonomy.end() && it->is_array() ? *it : no_items();
}

// Each category needs "name", "kind" and "subcategories", and at() throws when one is missing. A
// category with name Food, kind expense and subcategories A and B becomes the line "- Food
// (expense): A, B".
std::string system_prompt(const Json& taxonomy) {
  std::string lines;
  for (const Json& entry : categories_of(taxonomy)) {
    if (!lines.empty()) lines += "\n";
    lines += "- " + entry.at("name").get<std::string>() + " (" +
             entry.at("kind").get<std::string>() + "): " + join(entry.at("subcategories"), ", ");
  }
  return "You sort merchant and vendor names into a fixed taxonomy for a household "
         "money-management application.\n"
         "Reply with strict JSON: a single object that maps each given vendor key to an object "
         "with \"category\" (one of the category names listed below) and \"subcategory\" (one "
         "of that category's subcategories).\n"
         "Pick the closest match. Never invent categories. Answer \"Uncategorized\" / \"Needs "
         "Review\" only when a key cannot be classified at all.\n"
         "\n"
         "Taxonomy:\n" +
         lines + "\n";
}

std::string user_message(const std::vector<std::string>& keys) {
  return "Categorize these vendor keys (lowercase, normalized merchant strings):\n" +
         Json(keys).dump(2) + "\n\nReturn JSON only.";
}

std::string answer_text(const Json& blocks) {
  // With Multiline, ^ and $ match at each line, so after trimming, "```json\n{...}\n```" becomes
  // "{...}".
  static const text::Regex fence(R"(^```(?:json)?\s*|\s*```$)", text::Regex::Multiline);
  std::string joined;
  for (const Json& block : blocks) {
    if (!block.is_object()) continue;
    auto it = block.find("text");
    if (it != block.end() && it->is_string()) joined += it->get<std::string>();
  }
  return fence.replace_all(text::trim(joined), "");
}

// A listed subcategory that differs only in letter case is taken; otherwise the category's
// first one, and "Needs Review" when it lists none.
std::string fit_subcategory(const Json& given, const Json& listed) {
  // A non-string subcategory is treated as "". An exact match wins over a case-folded one: "coffee
  // shop" against a listed "Coffee Shop" yields "Coffee Shop".
  const std::string wanted = given.is_string() ? given.get<std::string>() : "";
  for (const Json& sub : listed) {
    if (sub.is_string() && sub.get<std::string>() == wanted) return wanted;
  }
  const std::string folded = text::to_lower(wanted);
  for (const Json& sub : listed) {
    if (sub.is_string() && text::to_lower(sub.get<std::string>()) == folded) {
      return sub.get<std::string>();
    }
  }
  for (const Json& sub : listed) {
    if (sub.is_string()) return sub.get<std::string>();
  }
  return "Needs Review";
}

// Members whose value is not an object are dropped. The category must equal a taxonomy name
// exactly, case included, and an unlisted or non-string category becomes Uncategorized / Needs
// Review. A missing category defaults to "Uncategorized", which is kept only if the taxonomy lists
// it.
Json validated(const Json& answer, const Json& taxonomy) {
  Json mapping = Json::object();
  for (const auto& [key, value] : answer.items()) {
    if (!value.is_object()) continue;
    const Json category = value.contains("category") ? value["category"] : Json("Uncategorized");
    const Json subcategory =
        value.contains("subcategory") ? value["subcategory"] : Json("Needs Review");
    const Json* entry = nullptr;
    for (const Json& candidate : categories_of(taxonomy)) {
      if (category.is_string() && candidate.value("name", Json()) == category) {
        entry = &candidate;
        break;
      }
    }
    if (!entry) {
      mapping[key] = {{"category", "Uncategorized"}, {"subcategory", "Needs Review"}};
      continue;
    }
    auto listed = entry->find("subcategories");
    mapping[key] = {
        {"category", category},
        {"subcategory",
         fit_subcategory(subcategory,
                         listed != entry->end() && listed->is_array() ? *listed : no_items())}};
  }
  return mapping;
}

// Creates the queue when the file is absent and throws on a malformed one. The std::set sorts the
// stored keys together with the new ones and drops duplicates.
void update_queue(const std::vector<std::string>& unresolved) {
  const fs::path& path = data_paths().queue_file;
  Json queue = {{"vendors", Json::array()}};
  if (fs::exists(path)) queue = load_named_json(path);
  if (!queue.is_object()) throw TypeError(path.filename().string() + " is not a JSON object");
  std::set<std::string> keys(unresolved.begin(), unresolved.end());
  if (auto it = queue.find("vendors"); it != queue.end()) {
    if (!it->is_array()) {
      throw TypeError("'vendors' of " + path.filename().string() + " is not a list");
    }
    for (const Json& key : *it) {
      if (!key.is_string()) {
        throw TypeError("'vendors' of " + path.filename().string() + " holds a non-text entry");
      }
      keys.insert(key.get<std::string>());
    }
  }
  queue["vendors"] = Json(std::vector<std::string>(keys.begin(), keys.end()));
  save_json(path, queue);
}

}  // namespace

namespace detail {

Json llm_batch(const std::vector<std::string>& keys, const Json& taxonomy) {
  const char* api_key = std::getenv("ANTHROPIC_API_KEY");
  // Without an API key, or with nothing to ask, no request is sent; the caller then queues every
  // pending key.
  if (!api_key || !*api_key || keys.empty()) return Json::object();

  llm::MessagesRequest request{
      kModel, kMaxTokens, system_prompt(taxonomy), {{"user", user_message(keys)}}};
  const Json blocks = llm::create_message(api_key, request);
  const Json answer = parse_json_or_discarded(answer_text(blocks));
  // A reply that is not JSON yields an empty mapping, so every pending key counts as unresolved.
  if (answer.is_discarded()) return Json::object();
  if (!answer.is_object()) throw TypeError("LLM answer is JSON but not an object");
  return validated(answer, taxonomy);
}

}  // namespace detail

Json categorize_unknown_vendors(const std::vector<Transaction>& txs, const Json& taxonomy) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const Transaction& tx : txs) {
    // Removes duplicate keys while keeping first-seen order, and skips empty keys.
    if (!tx.vendor_key.empty() && seen.insert(tx.vendor_key).second) keys.push_back(tx.vendor_key);
  }

  Json learned = Json::object();
  std::vector<std::string> pending;
  for (const std::string& key : keys) {
    if (auto hit = rule_categorize(key)) {
      learned[key] = {{"category", hit->first}, {"subcategory", hit->second}};
    } else {
      pending.push_back(key);
    }
  }

  std::vector<std::string> unresolved;
  if (!pending.empty()) {
    const Json answered = detail::llm_batch(pending, taxonomy);
    // Every answered key is merged, including any the model returned that were not asked. Rule
    // hits and pending keys never overlap.
    for (const auto& [key, value] : answered.items()) learned[key] = value;
    for (const std::string& key : pending) {
      // A key answered as Uncategorized still counts as answered and is not queued.
      if (!answered.contains(key)) unresolved.push_back(key);
    }
  }

  // Runs even when nothing is unresolved, so the queue file is read, checked and rewritten on
  // every call. If it throws here, the caller receives no mapping.
  update_queue(unresolved);
  return learned;
}

}  // namespace dkt
