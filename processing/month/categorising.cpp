// Categorising a run's records: the vendor cache's lookup, its passes over the months, and the
// categoriser asked about what the cache does not know.

#include <algorithm>
#include <string>

#include "processing/month/pipeline_run.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace detail {

namespace {

// Ranks an entry by its "source": "user" 3, "llm" 2, "seed" 1, and 0 for any other value or a
// non-object. Among keys of equal length, a higher rank is preferred.
int source_rank(const Json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("source");
  if (it == entry.end() || !it->is_string()) return 0;
  const auto& s = it->get_ref<const std::string&>();
  if (s == "user") return 3;
  if (s == "llm") return 2;
  if (s == "seed") return 1;
  return 0;
}

// Empty objects, lists and strings, null, false and zero all count as empty. Such entries get no
// exact-match slot in own_, though they can still be found by the substring search.
bool non_empty_entry(const Json& v) {
  if (v.is_object() || v.is_array() || v.is_string()) return !v.empty();
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

}  // namespace

CacheResolver::CacheResolver(const Json& vendors) {
  struct Ranked {
    std::string key;
    size_t length;
    int rank;
    const Json* entry;
  };
  std::vector<Ranked> ranked;
  if (vendors.is_object()) {
    for (auto it = vendors.begin(); it != vendors.end(); ++it) {
      // The exact-match table also takes "_meta" and the empty key, which the substring search
      // below leaves out.
      if (non_empty_entry(it.value())) own_.emplace(it.key(), &it.value());
      if (it.key().empty() || it.key() == "_meta") continue;
      ranked.push_back({it.key(), text::cp_count(it.key()), source_rank(it.value()), &it.value()});
    }
  }
  // Orders keys by code-point length, longest first, then by higher rank. stable_sort keeps the
  // vendors object's order among full ties, so a smaller index in keys_ is always the better
  // match, and lookup relies on that.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.length != b.length) return a.length > b.length;
    return a.rank > b.rank;
  });
  for (auto& k : ranked) keys_.push_back({" " + k.key + " ", k.entry});
  for (size_t i = 0; i < keys_.size(); ++i) {
    const std::string_view padded = keys_[i].padded;
    // The key's first word: for padded " shell canada ", find returns 6 and word is "shell". A key
    // that starts with a space gives an empty word and is tried for every lookup.
    const std::string_view word = padded.substr(1, padded.find(' ', 1) - 1);
    if (word.empty()) {
      always_.push_back(i);
    } else {
      by_first_word_[word].push_back(i);
    }
  }
}

const Json* CacheResolver::lookup(const std::string& vendor_key) {
  if (vendor_key.empty()) return nullptr;
  if (auto it = memo_.find(vendor_key); it != memo_.end()) return it->second;
  const Json* hit = nullptr;
  if (auto own = own_.find(vendor_key); own != own_.end()) {
    hit = own->second;
  } else {
    // Padding both sides with spaces makes a key match only on whole words. For example, " shell "
    // is found in " shell canada " but not in " shellfish ".
    const std::string padded = " " + vendor_key + " ";
    size_t best = keys_.size();
    auto try_keys = [&](const std::vector<size_t>& indexes) {
      for (const size_t i : indexes) {
        // Each index list was filled in ascending order, so once i reaches best, no later entry of
        // this list can beat the current match.
        if (i >= best) break;
        if (padded.find(keys_[i].padded) != std::string::npos) best = i;
      }
    };
    try_keys(always_);
    const std::string_view words = padded;
    // Walks the words of the padded key and tries only the keys whose first word is one of them.
    // Runs of several spaces give empty words and are skipped. The final space makes start reach
    // the size and end the loop.
    for (size_t start = 1; start < words.size();) {
      const size_t end = words.find(' ', start);
      if (end > start) {
        if (auto listed = by_first_word_.find(words.substr(start, end - start));
            listed != by_first_word_.end())
          try_keys(listed->second);
      }
      start = end + 1;
    }
    if (best < keys_.size()) hit = keys_[best].entry;
  }
  // Misses are memoised as nullptr too, so a key is searched once per resolver. A resolver
  // therefore reflects the cache only as it was when it was built.
  memo_.emplace(vendor_key, hit);
  return hit;
}

}  // namespace detail

namespace pipeline {

namespace {

using detail::CacheResolver;

void cache_pass(MonthRecords& records, CacheResolver& resolver) {
  for (auto& r : records) {
    if (!wants_category(r)) continue;
    if (const Json* hit = resolver.lookup(record_vendor_key(r))) apply_cache_entry(r, *hit);
  }
}

}  // namespace

// The first cache pass; what the cache does not know is collected for the categoriser, this
// run's new rows first.
void first_cache_pass(Run& run) {
  CacheResolver resolver(run.cache["vendors"]);
  for (auto& p : run.pending) {
    auto& records = p.merged.records;
    cache_pass(records, resolver);
    // Rows in [first_new, first_new + new_count) are this run's new rows. They are collected
    // first, and only when the cache has no entry for their key. Every other row is collected if
    // it still wants a category.
    const size_t new_from = p.merged.first_new, new_to = new_from + p.merged.new_count;
    for (size_t k = new_from; k < new_to; ++k)
      if (!resolver.lookup(record_vendor_key(records[k]))) run.collect(records[k]);
    for (size_t k = 0; k < records.size(); ++k)
      if ((k < new_from || k >= new_to) && wants_category(records[k])) run.collect(records[k]);
  }
}

// The categoriser's answers join the cache as "llm" entries, a second cache pass applies
// them and the cache is saved; a failing categoriser leaves the rows as they are.
void categorize_collected(Run& run) {
  if (run.collected.empty()) return;
  try {
    Json learned = run.deps.categorize(run.collected, run.taxonomy);
    Json& vendors = run.cache["vendors"];
    if (learned.is_object()) {
      for (auto it = learned.begin(); it != learned.end(); ++it) {
        // Each answer becomes an "llm" entry, with a null category or subcategory where the answer
        // lacks one. It replaces any entry of the same key, including a "user" one.
        Json e = Json::object();
        e["category"] = it.value().is_object() && it.value().contains("category")
                            ? it.value()["category"]
                            : Json();
        e["subcategory"] = it.value().is_object() && it.value().contains("subcategory")
                               ? it.value()["subcategory"]
                               : Json();
        e["source"] = "llm";
        vendors[it.key()] = std::move(e);
      }
    }
    // Only what the categoriser learned can change a row the first pass left as it was.
    if (learned.is_object() && !learned.empty()) {
      // A new resolver is needed because the first one's memo and pointers predate these entries.
      CacheResolver resolver(run.cache["vendors"]);
      for (auto& p : run.pending) cache_pass(p.merged.records, resolver);
    }
    // A failed save is only noted. The rows keep the categories the second pass gave them.
    try {
      save_json(run.paths.cache_file, run.cache);
    } catch (const std::exception& e) {
      run.note("(category cache)", std::string("Could not write category_cache.json: ") + e.what() +
                                       ". New vendor mappings were not persisted; they'll be "
                                       "re-derived on the next run.");
      run.out << "[warn] cache save failed: " << e.what() << "\n" << std::flush;
    }
  } catch (const std::exception& e) {
    // Reached when the categoriser or the second pass throws; rows the first pass did not
    // categorise stay as they are.
    run.note("(categorizer)", std::string("Categorization step failed: ") + e.what() + ". " +
                                  std::to_string(run.uncategorized) +
                                  " transaction(s) saved as 'Uncategorized'; re-run the "
                                  "pipeline to retry.");
    run.out << "[warn] categorizer failed: " << e.what()
            << " -- saving parsed txs as Uncategorized and continuing\n"
            << std::flush;
  }
}

}  // namespace pipeline

}  // namespace dkt
