/*
 * Runs one pass of the pipeline. It gathers candidate statement files, asks deps.detect for each
 * file's portal, and loads rows through deps.load, falling back to the generic CSV or PDF loader
 * when that fails. Rows are routed into per-month queues by their own date. Each month is merged,
 * filled from the vendor cache through CacheResolver, and what the cache lacked goes to
 * deps.categorize, whose answers are written into the cache, reapplied and saved. Each month
 * document then gets files_seen, unknown files, reconciliation and summary and is rewritten before
 * the dashboard bundle is refreshed; per-file and per-month failures become skipped_files or notes
 * entries.
 */
#include "processing/process_month.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "processing/month.hpp"
#include "processing/month_records.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace detail {

namespace {

// Ranks a cache entry by its "source" string: "user" 3, "llm" 2, "seed" 1, and 0 for anything
// else, a missing field or a non-object. The rank only breaks ties between vendor keys of equal
// length.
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

// Decides whether an exact-key cache entry counts as a hit. An empty object, array or string,
// null, false and zero all count as empty, so lookup falls through to the substring search.
bool non_empty_entry(const Json& v) {
  if (v.is_object() || v.is_array() || v.is_string()) return !v.empty();
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

}  // namespace

// Builds the substring-search order once, longest key first by code-point count and then higher
// source rank first. stable_sort keeps the object's iteration order for full ties, and empty keys
// and "_meta" are never candidates.
CacheResolver::CacheResolver(const Json& vendors) : vendors_(vendors) {
  struct Key {
    std::string key;
    size_t length;
    int rank;
  };
  std::vector<Key> keys;
  if (vendors.is_object()) {
    for (auto it = vendors.begin(); it != vendors.end(); ++it) {
      if (it.key().empty() || it.key() == "_meta") continue;
      keys.push_back({it.key(), text::cp_count(it.key()), source_rank(it.value())});
    }
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.length != b.length) return a.length > b.length;
    return a.rank > b.rank;
  });
  // Padding with spaces makes a key match only whole space-delimited words of the vendor key: "
  // uber " is found in " uber eats " but not in " uberx ".
  for (auto& k : keys) keys_.push_back(" " + k.key + " ");
}

// Tries the exact key first, then the first padded key, in constructor order, contained in the
// padded vendor key. The answer, a miss included, is memoised per vendor key; an empty key returns
// nullptr without touching the memo.
const Json* CacheResolver::lookup(const std::string& vendor_key) {
  if (vendor_key.empty()) return nullptr;
  if (auto it = memo_.find(vendor_key); it != memo_.end()) return it->second;
  const Json* hit = nullptr;
  if (vendors_.is_object()) {
    auto own = vendors_.find(vendor_key);
    if (own != vendors_.end() && non_empty_entry(*own)) {
      hit = &*own;
    } else {
      std::string padded = " " + vendor_key + " ";
      for (const auto& k : keys_) {
        if (padded.find(k) != std::string::npos) {
          // Strips the two padding spaces to recover the original object key.
          hit = &vendors_.at(k.substr(1, k.size() - 2));
          break;
        }
      }
    }
  }
  // Misses are stored as nullptr too, so a repeated unknown vendor skips the scan.
  memo_.emplace(vendor_key, hit);
  return hit;
}

}  // namespace detail

namespace {

using detail::CacheResolver;

// Only records that wants_category accepts are touched, and records without a hit are left as they
// are.
void cache_pass(std::vector<MonthRecord>& records, CacheResolver& resolver) {
  for (auto& r : records) {
    if (!wants_category(r)) continue;
    if (const Json* hit = resolver.lookup(record_vendor_key(r))) apply_cache_entry(r, *hit);
  }
}

// Two-field object used for every files_seen, skipped and notes entry.
Json entry(const char* k1, const std::string& v1, const char* k2, const std::string& v2) {
  Json e = Json::object();
  e[k1] = v1;
  e[k2] = v2;
  return e;
}

// Matches only all-lower or all-upper extensions, so "x.Csv" is not a candidate.
bool has_candidate_extension(const std::string& name) {
  static const char* exts[] = {".csv", ".CSV", ".pdf", ".PDF", ".json", ".JSON"};
  for (const char* ext : exts) {
    size_t n = std::strlen(ext);
    if (name.size() >= n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// Lower-cased extension, used only to choose the generic fallback loader.
std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// At least ten characters with "-" as the fifth and the eighth.
bool well_formed_date(const std::string& d) {
  // Counts code points, not bytes, and stops at ten, so trailing text is allowed:
  // "2024-03-15T10:00" passes and "2024/03/15" fails. Only the dash positions are checked, not the
  // digits.
  size_t i = 0, k = 0;
  bool dashes = true;
  while (i < d.size() && k < 10) {
    char32_t cp = text::next_cp(d, i);
    ++k;
    if (k == 5 || k == 8) dashes = dashes && cp == '-';
  }
  return k == 10 && dashes;
}

// A merged month waiting to be saved; routed is the number of rows routed to it in this run after
// per-id replacement.
struct Pending {
  std::string month;
  MergedMonth merged;
  size_t routed = 0;
};

}  // namespace

ProcessOutcome process(const std::string& month_hint, const std::optional<fs::path>& input_dir,
                       const std::vector<fs::path>& input_files, const PipelineDeps& deps,
                       std::ostream& out) {
  const auto& paths = data_paths();
  ProcessOutcome outcome;
  Json& skipped = outcome.skipped_files;
  Json& notes = outcome.notes;

  Json portals = load_json(paths.portals_file);
  Json taxonomy = load_json(paths.categories_file);
  Json cache = load_json(paths.cache_file);
  // The cache is checked before any file is read, so a cache without "vendors" aborts the whole
  // run.
  if (!cache.is_object() || !cache.contains("vendors"))
    throw KeyError("'vendors' missing from category_cache.json");
  auto resolver = std::make_unique<CacheResolver>(cache["vendors"]);

  // Candidates.
  std::vector<fs::path> candidates;
  std::string target;
  // Explicit files win. Otherwise input_dir, or raw/month_hint, is scanned without recursion, and
  // a path naming a plain file becomes the sole candidate whatever its extension.
  if (!input_files.empty()) {
    candidates = input_files;
  } else {
    fs::path folder = input_dir ? *input_dir : paths.raw / month_hint;
    target = folder.string();
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
      out << "[warn] " << folder.string() << " does not exist; nothing to process.\n";
      return outcome;
    }
    if (!fs::is_directory(folder, ec)) {
      candidates.push_back(folder);
    } else {
      for (const auto& e : fs::directory_iterator(folder, ec))
        if (has_candidate_extension(e.path().filename().string())) candidates.push_back(e.path());
    }
  }
  // Normalising, sorting and deduplicating means "a/./b.csv" and "a/b.csv" load once. The sort
  // also fixes file order, which decides which row wins when ids repeat.
  for (auto& c : candidates) c = c.lexically_normal();
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (!input_files.empty()) target = std::to_string(candidates.size()) + " input file(s)";

  // Detection and loading.
  const std::string today = deps.today ? deps.today() : today_local();
  Json files_seen = Json::array();
  std::vector<std::string> unknown_files;

  // Rows go to the month of their own date as they arrive, one row per id within a month:
  // the last row with that id, at the place of the first.
  std::map<std::string, std::deque<Transaction>> by_month;
  // Per month, maps a row id to its index in that month's deque.
  std::map<std::string, std::unordered_map<std::string, size_t>> id_at;
  std::vector<std::pair<std::string, std::string>> malformed_sample;
  size_t malformed_count = 0;
  auto route = [&](Transaction&& t) {
    if (!well_formed_date(t.date)) {
      // Keeps at most three samples for the note but counts every dropped row.
      if (malformed_sample.size() < 3)
        malformed_sample.emplace_back(t.source_file, text::cp_prefix(t.vendor_raw, 30));
      ++malformed_count;
      return;
    }
    std::string m = month_key(t.date);
    auto& list = by_month[m];
    // emplace inserts only for a new id. Ids A, B, A give [A1, B] and then A2 overwrites index 0,
    // giving [A2, B].
    auto [it, added] = id_at[m].emplace(t.id, list.size());
    if (added) {
      list.push_back(std::move(t));
    } else {
      list[it->second] = std::move(t);
    }
  };
  const size_t n = candidates.size();
  for (size_t i = 0; i < n; ++i) {
    const fs::path& path = candidates[i];
    const std::string name = text::sanitize_utf8(path.filename().string());
    // 1-based index and total, flushed so a reader sees progress per file.
    out << "PROGRESS:" << i + 1 << ":" << n << ":" << name << "\n" << std::flush;

    std::string portal;
    try {
      portal = deps.detect(path);
    } catch (const std::exception& e) {
      skipped.push_back(
          entry("file", name, "reason", std::string("detect_portal failed: ") + e.what()));
      out << "[skip] " << name << " -- detect_portal failed: " << e.what() << "\n" << std::flush;
      continue;
    }
    // Recorded before the portal check, so unknown files also land in files_seen.
    files_seen.push_back(entry("file", name, "portal", portal));
    if (portal == "unknown") {
      unknown_files.push_back(name);
      skipped.push_back(entry("file", name, "reason", "not a recognised statement format"));
      out << "[skip] " << name << " — not a recognised statement format\n" << std::flush;
      continue;
    }

    size_t added = 0, future = 0;
    // Makes the row sink for a loader. Rows dated after today are dropped and counted when
    // future_count is given, and rows with an empty date go on to route. count rises for every row
    // passed to route, including those route drops for a malformed date.
    auto take = [&](size_t& count, size_t* future_count) {
      return [&, future_count](Transaction&& t) {
        // Plain string comparison orders ISO dates correctly: "2024-05-02" > "2024-05-01".
        if (!t.date.empty() && t.date > today) {
          if (future_count) ++*future_count;
          return;
        }
        route(std::move(t));
        ++count;
      };
    };
    try {
      // Rows the loader delivered before throwing are already routed and stay.
      deps.load(path, portals, &notes, take(added, &future));
    } catch (const std::exception& first) {
      const std::string message = first.what();
      std::string ext = lower_ext(path);
      size_t recovered = 0;
      const Loader* generic = nullptr;
      // The fallback applies only when the detected portal is not itself generic and the extension
      // is .csv or .pdf. Its future-dated rows are dropped without being counted.
      if (portal != "generic_csv" && portal != "generic_pdf") {
        if (ext == ".csv" && deps.generic_csv) generic = &deps.generic_csv;
        if (ext == ".pdf" && deps.generic_pdf) generic = &deps.generic_pdf;
      }
      if (generic) {
        try {
          (*generic)(path, take(recovered, nullptr));
        } catch (const std::exception&) {
          recovered = 0;  // its rows stay, but count as nothing recovered
        }
      }
      // A fallback that threw still counts as nothing recovered, so the file is reported as
      // skipped even though its earlier rows remain routed.
      if (recovered > 0) {
        notes.push_back(entry("file", name, "message",
                              portal + " parser failed; fell back to generic: " +
                                  std::to_string(recovered) + " txs."));
        out << "[fallback] " << name << " — " << portal << " failed (" << message
            << "); generic recovered " << recovered << " txs\n"
            << std::flush;
      } else {
        skipped.push_back(entry("file", name, "reason", message));
        out << "[skip] " << name << " — " << message << "\n" << std::flush;
      }
      // Skips the per-file notes below, the future-date note included.
      continue;
    }
    const std::string k = std::to_string(added);
    if (portal == "wise_pdf")
      notes.push_back(
          entry("file", name, "message",
                "Wise PDF parsed: " + k +
                    " transaction(s) extracted. Some currency-conversion rows may be "
                    "missed. For full fidelity, export from Wise → Statements as CSV."));
    if ((portal == "generic_csv" || portal == "generic_pdf") && added > 0)
      notes.push_back(entry(
          "file", name, "message",
          name + " parsed generically (" + k +
              " transaction(s)). Columns were auto-detected and we assumed bank-standard sign "
              "conventions. Please spot-check a few rows on the dashboard — if signs are inverted "
              "or descriptions look wrong, the column mapping needs adjustment."));
    // Also fires for generic portals, next to nothing from the generic note, which needs added >
    // 0.
    if (added == 0)
      notes.push_back(entry("file", name, "message",
                            "Recognized as " + portal +
                                " but no transactions were extracted. The file may be empty, a "
                                "different export type, or in a format the parser doesn't "
                                "handle."));
    if (future > 0)
      notes.push_back(entry("file", name, "message",
                            std::to_string(future) +
                                " future-dated transaction(s) skipped (e.g. scheduled "
                                "pre-authorized payments that haven't cleared yet)."));
  }

  // Per-id indexes are no longer needed once routing is done.
  id_at.clear();
  if (malformed_count > 0) {
    std::string sample;
    for (const auto& [file, vendor] : malformed_sample) {
      if (!sample.empty()) sample += ", ";
      sample += file + ":" + dkt::quoted(vendor);
    }
    notes.push_back(entry("file", "(date-filter)", "message",
                          std::to_string(malformed_count) +
                              " transaction(s) dropped because their date was missing or not in "
                              "YYYY-MM-DD form (likely a loader bug). Sample: " +
                              sample));
    out << "[warn] dropped " << malformed_count << " malformed-date tx(s); see dashboard note\n"
        << std::flush;
  }

  // Merge and the first cache pass.
  std::vector<Pending> pending;
  std::vector<Transaction> collected;
  // std::map visits months in ascending key order.
  for (auto& [m, list] : by_month) {
    MergedMonth merged;
    const size_t routed = list.size();
    try {
      // The queue is moved in, so if the merge throws, that month's rows from this run are lost
      // for the run.
      merged = merge_txs_for_month(m, std::move(list));
    } catch (const std::exception& e) {
      skipped.push_back(entry("file", "<merge of " + m + ">", "reason",
                              "existing processed/" + m + ".json could not be read: " + e.what()));
      out << "[error] merge failed for " << m << ": " << e.what() << " -- skipping this month\n"
          << std::flush;
      continue;
    }
    auto& records = merged.records;
    // New records go to the categoriser only if their vendor key still misses the cache after this
    // pass. Older records go only if wants_category still holds.
    cache_pass(records, *resolver);
    std::vector<bool> is_new(records.size(), false);
    for (size_t i : merged.new_records) {
      is_new[i] = true;
      if (!resolver->lookup(record_vendor_key(records[i])))
        collected.push_back(categorizer_view(records[i]));
    }
    for (size_t i = 0; i < records.size(); ++i)
      if (!is_new[i] && wants_category(records[i]))
        collected.push_back(categorizer_view(records[i]));
    pending.push_back({m, std::move(merged), routed});
  }
  by_month.clear();

  // Categorisation of what the cache did not know.
  if (!collected.empty()) {
    try {
      // Each learned key becomes an entry with source "llm". A missing category or subcategory
      // becomes null, and an existing entry under the same key, a "user" one included, is
      // overwritten.
      Json learned = deps.categorize(collected, taxonomy);
      Json& vendors = cache["vendors"];
      if (learned.is_object()) {
        for (auto it = learned.begin(); it != learned.end(); ++it) {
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
      // Rebuilt because the key order and the memo depend on the vendor set; the old memo may hold
      // misses for keys just learned.
      resolver = std::make_unique<CacheResolver>(cache["vendors"]);
      // Second pass over every pending month, not only over the records that were sent.
      for (auto& p : pending) cache_pass(p.merged.records, *resolver);
      try {
        // A failed save is only a note; the learned categories are already applied in memory.
        save_json(paths.cache_file, cache);
      } catch (const std::exception& e) {
        notes.push_back(entry("file", "(category cache)", "message",
                              std::string("Could not write category_cache.json: ") + e.what() +
                                  ". New vendor mappings were not persisted; they'll be "
                                  "re-derived on the next run."));
        out << "[warn] cache save failed: " << e.what() << "\n" << std::flush;
      }
    } catch (const std::exception& e) {
      notes.push_back(entry("file", "(categorizer)", "message",
                            std::string("Categorization step failed: ") + e.what() + ". " +
                                std::to_string(collected.size()) +
                                " transaction(s) saved as 'Uncategorized'; re-run the pipeline "
                                "to retry."));
      out << "[warn] categorizer failed: " << e.what()
          << " -- saving parsed txs as Uncategorized and continuing\n"
          << std::flush;
    }
  }
  collected.clear();

  // Finish and save each month.
  std::vector<std::pair<std::string, std::string>> run_seen;
  // Every file seen this run, unknown ones included, is added to every saved month, not only to
  // months it fed.
  for (const auto& f : files_seen)
    run_seen.emplace_back(f["file"].get<std::string>(), f["portal"].get<std::string>());
  FreshMonths saved_docs;
  for (auto& p : pending) {
    Json& doc = p.merged.document;
    auto& records = p.merged.records;
    try {
      std::vector<Transaction> txs;
      txs.reserve(records.size());
      for (const auto& r : records) txs.push_back(summary_view(r));
      std::vector<std::pair<std::string, std::string>> seen;
      if (auto it = doc.find("files_seen"); it != doc.end() && !it->is_null()) {
        for (const auto& f : *it)
          seen.emplace_back(f.at("file").get<std::string>(), f.at("portal").get<std::string>());
      }
      seen.insert(seen.end(), run_seen.begin(), run_seen.end());
      // Sorting and unique deduplicate (file, portal) pairs, so one file seen under two portals is
      // kept twice.
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      Json seen_json = Json::array();
      for (auto& [file, portal] : seen) seen_json.push_back(entry("file", file, "portal", portal));
      set_member(doc, "files_seen", std::move(seen_json));

      std::set<std::string> unknown(unknown_files.begin(), unknown_files.end());
      if (auto it = doc.find("unknown_portal_files"); it != doc.end() && !it->is_null()) {
        for (const auto& u : *it) unknown.insert(u.get<std::string>());
      }
      set_member(doc, "unknown_portal_files", Json(unknown));
      // Reconciliation and summary cover all records of the month, old and new, not just this
      // run's rows.
      set_member(doc, "reconciliation", detect_duplicates(txs));
      set_member(doc, "summary", summarize(txs));
      fs::path file = paths.processed / (p.month + ".json");
      std::string text = month_text(doc, records);
      write_text_atomic(file, text);
      out << "[ok] wrote " << file.string() << " (" << txs.size() << " total txs, " << p.routed
          << " in this run).\n";
      outcome.touched_months.push_back(p.month);
      // The bundle needs only the saved text; drop the records now.
      p.merged = MergedMonth();
      // Keyed by month plus ".json"; months whose save failed are absent from the bundle input.
      saved_docs[p.month + ".json"] = std::move(text);
    } catch (const std::exception& e) {
      skipped.push_back(entry("file", "<save of " + p.month + ">", "reason",
                              "could not save processed/" + p.month + ".json: " + e.what()));
      out << "[error] save failed for " << p.month << ": " << e.what() << " -- continuing\n"
          << std::flush;
    }
  }
  if (outcome.touched_months.empty())
    out << "[warn] no transactions found under " << target << ".\n";

  try {
    // Runs even when no month was saved, with an empty map.
    refresh_dashboard_bundle(out, saved_docs);
  } catch (const std::exception& e) {
    notes.push_back(entry("file", "(dashboard bundle)", "message",
                          std::string("dashboard_data.json refresh failed: ") + e.what() +
                              ". Per-month files are saved; re-run to regenerate the bundle."));
    out << "[warn] dashboard refresh failed: " << e.what() << "\n" << std::flush;
  }
  return outcome;
}

}  // namespace dkt
