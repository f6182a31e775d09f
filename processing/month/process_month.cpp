#include "processing/month/process_month.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "processing/errors.hpp"
#include "processing/feeds/versions.hpp"
#include "processing/loaders/csv.hpp"
#include "processing/month/month.hpp"
#include "processing/month/month_records.hpp"
#include "processing/month/name_accounts.hpp"
#include "processing/records/amounts.hpp"
#include "processing/records/dates.hpp"
#include "processing/records/quoted.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/storage/text_files.hpp"
#include "processing/text/utf8.hpp"
#include "processing/threads/digest_table.hpp"
#include "processing/threads/in_order.hpp"

namespace dkt {

namespace detail {

namespace {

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
      if (non_empty_entry(it.value())) own_.emplace(it.key(), &it.value());
      if (it.key().empty() || it.key() == "_meta") continue;
      ranked.push_back({it.key(), text::cp_count(it.key()), source_rank(it.value()), &it.value()});
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.length != b.length) return a.length > b.length;
    return a.rank > b.rank;
  });
  for (auto& k : ranked) keys_.push_back({" " + k.key + " ", k.entry});
  for (size_t i = 0; i < keys_.size(); ++i) {
    const std::string_view padded = keys_[i].padded;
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
    const std::string padded = " " + vendor_key + " ";
    size_t best = keys_.size();
    auto try_keys = [&](const std::vector<size_t>& indexes) {
      for (const size_t i : indexes) {
        if (i >= best) break;
        if (padded.find(keys_[i].padded) != std::string::npos) best = i;
      }
    };
    try_keys(always_);
    const std::string_view words = padded;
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
  memo_.emplace(vendor_key, hit);
  return hit;
}

}  // namespace detail

namespace {

using detail::CacheResolver;

void cache_pass(MonthRecords& records, CacheResolver& resolver) {
  for (auto& r : records) {
    if (!wants_category(r)) continue;
    if (const Json* hit = resolver.lookup(record_vendor_key(r))) apply_cache_entry(r, *hit);
  }
}

Json entry(const char* k1, const std::string& v1, const char* k2, const std::string& v2) {
  Json e = Json::object();
  e[k1] = v1;
  e[k2] = v2;
  return e;
}

bool has_candidate_extension(const std::string& name) {
  static const char* exts[] = {".csv", ".CSV", ".pdf", ".PDF", ".json", ".JSON"};
  for (const char* ext : exts) {
    size_t n = std::strlen(ext);
    if (name.size() >= n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// At least ten characters with "-" as the fifth and the eighth.
bool well_formed_date(const std::string& d) {
  size_t i = 0, k = 0;
  bool dashes = true;
  while (i < d.size() && k < 10) {
    char32_t cp = text::next_cp(d, i);
    ++k;
    if (k == 5 || k == 8) dashes = dashes && cp == '-';
  }
  return k == 10 && dashes;
}

// Rows go to the month of their own date as they arrive, one row per id within a month: the
// last row with that id, at the place of the first. Rows of two bank-feed transactions are two
// rows whatever their ids, and a file's rows that share an id are each a transaction: the
// first keeps the id, the n-th gets one of its own. Rows without a usable date are counted.
class MonthRouter {
 public:
  MonthRouter(RowStore& store, FeedVersions& versions) : store_(store), versions_(versions) {}

  // The rows that follow come from the `file`-th file read.
  void start_file(uint32_t file) { file_ = file; }

  // The `seq`-th row of its file.
  void add(Transaction&& t, uint64_t seq) {
    if (!well_formed_date(t.date)) {
      if (malformed_sample_.size() < 3)
        malformed_sample_.emplace_back(t.source_file, text::cp_prefix(t.vendor_raw, 30));
      ++malformed_count_;
      return;
    }
    const std::string key = month_key(t.date);
    const uint32_t version = versions_.note_row(t, key, file_, seq);
    Month& month = by_month_[key];
    uint64_t digest = PackedRow::digest(t.id);
    bool shared = false;
    std::optional<size_t> same = month.find(digest, t.id, version, versions_, &shared);
    if (shared) versions_.note_shared_id(t.id);
    if (same && version == FeedVersions::kNone && month.files[*same] == file_ &&
        Transaction::made_id(t.id, t.portal)) {
      // The file's n-th row with this id; a loader's own id names one transaction.
      std::string nth;
      for (int n = 2; same && month.files[*same] == file_; ++n) {
        nth = Transaction::derived_id(t.portal, t.id, "#" + std::to_string(n));
        digest = PackedRow::digest(nth);
        same = month.find(digest, nth, version, versions_, &shared);
      }
      t.id = std::move(nth);
    }
    if (same) {
      month.records[*same] = typed_record(std::move(t), store_);
      month.versions[*same] = version;
      month.files[*same] = file_;
    } else {
      month.add(digest, typed_record(std::move(t), store_), version, file_);
    }
  }

  // What two downloads of one statement share of each row of `file` (name_accounts.hpp).
  std::vector<std::string> keys_of(uint32_t file) const {
    std::vector<std::string> keys;
    for (const auto& [key, month] : by_month_)
      for (size_t k = 0; k < month.records.size(); ++k)
        if (month.files[k] == file) {
          keys.push_back(statement_row_key(month.records[k].row()));
        }
    return keys;
  }

  // Once every file is read: the rows of `file` go under `account`, each with the id it would
  // have had there, as if routed so.
  void move_file(uint32_t file, const std::string& account) {
    for (auto& [key, month] : by_month_)
      move_routed_rows({month.records, month.versions, month.files}, file, account, store_);
  }

  // The routed months in order, the feed rows that another transaction's row holds the id of
  // under ids of their own; the router is empty afterwards.
  std::map<std::string, MonthRecords> take_months(
      const std::unordered_map<uint32_t, std::string>& own_ids) {
    std::map<std::string, MonthRecords> months;
    for (auto& [key, month] : by_month_) {
      for (size_t k = 0; k < month.records.size() && !own_ids.empty(); ++k) {
        if (month.versions[k] == FeedVersions::kNone) continue;
        auto own = own_ids.find(month.versions[k]);
        if (own == own_ids.end()) continue;
        Transaction t = month.records[k].row().unpacked();
        t.id = own->second;
        month.records[k] = typed_record(std::move(t), store_);
      }
      months.emplace(key, std::move(month.records));
    }
    by_month_.clear();
    return months;
  }

  size_t malformed_count() const { return malformed_count_; }
  const std::vector<std::pair<std::string, std::string>>& malformed_sample() const {
    return malformed_sample_;
  }

 private:
  // A month's rows with their places by id digest; ids are compared whole only when digests
  // agree. Each row's feed version number and file go beside it.
  struct Month {
    MonthRecords records;
    std::vector<uint32_t> versions;
    std::vector<uint32_t> files;
    DigestTable places;

    // Tells in `shared` when a row of another feed transaction has the id.
    std::optional<size_t> find(uint64_t digest, const std::string& id, uint32_t version,
                               const FeedVersions& feeds, bool* shared) const {
      return places.find(digest, [&](size_t k) {
        if (records[k].row().id_digest() != digest || records[k].row().text(PackedRow::kId) != id)
          return false;
        const uint32_t other = versions[k];
        if (version == FeedVersions::kNone || other == FeedVersions::kNone ||
            feeds.same_transaction(version, other))
          return true;
        *shared = true;
        return false;
      });
    }
    void add(uint64_t digest, MonthRecord&& r, uint32_t version, uint32_t file) {
      records.push_back(std::move(r));
      versions.push_back(version);
      files.push_back(file);
      places.add(digest, [this](size_t k) { return records[k].row().id_digest(); });
    }
  };

  RowStore& store_;
  FeedVersions& versions_;
  std::map<std::string, Month> by_month_;
  uint32_t file_ = 0;
  std::vector<std::pair<std::string, std::string>> malformed_sample_;
  size_t malformed_count_ = 0;
};

struct Pending {
  std::string month;
  MergedMonth merged;
  size_t routed = 0;
  // Bank-feed versions that a newer one replaces: they stay out of reconciliation.
  decltype(FeedChanges::superseded) superseded;
};

// What one run carries from step to step.
struct Run {
  Run(const PipelineDeps& d, std::ostream& o)
      : deps(d), out(o), store(d.row_budget), router(store, versions) {}

  const PipelineDeps& deps;
  std::ostream& out;
  const DataPaths& paths = data_paths();
  ProcessOutcome outcome;
  Json portals;
  Json taxonomy;
  Json cache;
  std::vector<fs::path> candidates;
  std::string target;  // what the "nothing found" warning names
  std::string today;
  Json files_seen = Json::array();
  std::vector<std::string> unknown_files;
  RowStore store;  // before every record that points into it
  FeedVersions versions;
  FeedSettlement settlement;
  bool settled = false;
  MonthRouter router;
  NameAccounts names;
  // The file being read, and whether its dates' note is told.
  uint32_t file = 0;
  fs::path path;
  bool dates_noted = false;
  std::vector<Pending> pending;
  std::set<std::string> unreadable_months;
  bool removals = false;  // whether a Plaid removal file was read
  // What the categoriser is asked about: the first record of each vendor key the cache does
  // not know, of `uncategorized` records in all.
  std::vector<Transaction> collected;
  std::unordered_set<std::string> collected_keys;
  size_t uncategorized = 0;

  void collect(const MonthRecord& r) {
    ++uncategorized;
    if (collected_keys.insert(record_vendor_key(r)).second)
      collected.push_back(categorizer_view(r));
  }
  void note(const std::string& file, const std::string& message) {
    outcome.notes.push_back(entry("file", file, "message", message));
  }
  void skip(const std::string& file, const std::string& reason) {
    outcome.skipped_files.push_back(entry("file", file, "reason", reason));
  }
};

void load_settings(Run& run) {
  run.portals = load_named_json(run.paths.portals_file);
  run.taxonomy = load_named_json(run.paths.categories_file);
  run.cache = load_named_json(run.paths.cache_file);
  if (!run.cache.is_object() || !run.cache.contains("vendors"))
    throw KeyError("'vendors' missing from category_cache.json");
}

// The files to read, sorted and without repeats; false when the folder to read is missing.
bool find_candidates(Run& run, const std::string& month_hint,
                     const std::optional<fs::path>& input_dir,
                     const std::vector<fs::path>& input_files) {
  auto& candidates = run.candidates;
  if (!input_files.empty()) {
    candidates = input_files;
  } else {
    fs::path folder = input_dir ? *input_dir : run.paths.raw / month_hint;
    run.target = folder.string();
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
      run.out << "[warn] " << folder.string() << " does not exist; nothing to process.\n";
      return false;
    }
    if (!fs::is_directory(folder, ec)) {
      candidates.push_back(folder);
    } else {
      for (const auto& e : fs::directory_iterator(folder, ec))
        if (has_candidate_extension(e.path().filename().string())) candidates.push_back(e.path());
    }
  }
  for (auto& c : candidates) c = c.lexically_normal();
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (!input_files.empty()) run.target = std::to_string(candidates.size()) + " input file(s)";
  return true;
}

void note_dates_either_way(Run& run) {
  const std::string name = text::sanitize_utf8(run.path.filename().string());
  run.note(name, "Dates in " + name +
                     " could be read either way (DD/MM/YYYY or MM/DD/YYYY) and the order of the "
                     "rows does not tell which — defaulted to MM/DD/YYYY. Verify month "
                     "assignments in the dashboard.");
}

// A sink that routes the rows dated up to today and counts them; later rows are dropped and
// counted in `future` when given, rows whose amount no month may hold in `unstorable`.
Sink routing_sink(Run& run, size_t& count, size_t* future, size_t& unstorable) {
  return [&run, &count, future, &unstorable](Transaction&& t) {
    run.names.see(run.file, run.path, t);
    if (t.dates_either_way && !run.dates_noted) {
      note_dates_either_way(run);
      run.dates_noted = true;
    }
    if (!storable_amount(t.amount)) {
      ++unstorable;
      return;
    }
    if (!t.date.empty() && t.date > run.today) {
      if (future) ++*future;
      return;
    }
    run.router.add(std::move(t), count++);
  };
}

// The rows the generic loader of the file's kind recovers, when there is one and the file was
// not read by it already; its rows stay routed even if it fails part-way.
size_t read_generically(Run& run, const fs::path& path, const std::string& portal,
                        size_t& unstorable) {
  if (portal == "generic_csv" || portal == "generic_pdf") return 0;
  const std::string ext = lower_ext(path);
  const Loader* generic = nullptr;
  if (ext == ".csv" && run.deps.generic_csv) generic = &run.deps.generic_csv;
  if (ext == ".pdf" && run.deps.generic_pdf) generic = &run.deps.generic_pdf;
  if (!generic) return 0;
  size_t recovered = 0;
  try {
    (*generic)(path, routing_sink(run, recovered, nullptr, unstorable));
  } catch (const std::exception&) {
    return 0;  // its rows stay, but count as nothing recovered
  }
  return recovered;
}

void note_fallback(Run& run, const std::string& name, const std::string& portal,
                   const std::string& message, size_t recovered) {
  run.note(name,
           portal + " parser failed; fell back to generic: " + std::to_string(recovered) + " txs.");
  run.out << "[fallback] " << name << " — " << portal << " failed (" << message
          << "); generic recovered " << recovered << " txs\n"
          << std::flush;
}

void note_generic_reading(Run& run, const std::string& name, size_t k) {
  run.note(name, name + " parsed generically (" + std::to_string(k) +
                     " transaction(s)). Columns were auto-detected and we assumed bank-standard "
                     "sign conventions. Please spot-check a few rows on the dashboard — if signs "
                     "are inverted or descriptions look wrong, the column mapping needs "
                     "adjustment.");
}

// After the file's loader failed: the generic loader gets a try.
void fall_back(Run& run, const fs::path& path, const std::string& name, const std::string& portal,
               const std::string& message, size_t& unstorable) {
  if (const size_t recovered = read_generically(run, path, portal, unstorable); recovered > 0) {
    note_fallback(run, name, portal, message, recovered);
  } else {
    run.skip(name, message);
    run.out << "[skip] " << name << " — " << message << "\n" << std::flush;
  }
}

// What of the file no month may hold: rows with amounts beyond range, records beyond length.
void note_left_out(Run& run, const std::string& name, size_t unstorable,
                   const csv::LongRecords& long_records) {
  if (unstorable > 0)
    run.note(name, std::to_string(unstorable) +
                       " transaction(s) left out: the amount is not a finite number below 10^13 "
                       "in size.");
  const std::vector<size_t> lines = long_records.lines();
  if (lines.empty()) return;
  constexpr size_t kNamed = 5;
  std::string named;
  for (size_t k = 0; k < std::min(lines.size(), kNamed); ++k)
    named += (k ? ", " : "") + std::to_string(lines[k]);
  if (lines.size() > kNamed) named += ", ...";
  run.note(name, std::to_string(lines.size()) +
                     " record(s) longer than 1 MiB left out, no statement row being that long; "
                     "line(s) " +
                     named + ".");
}

// Detection and loading of the i-th candidate, with its progress line and its notes.
void load_candidate(Run& run, size_t i) {
  const fs::path& path = run.candidates[i];
  const std::string name = text::sanitize_utf8(path.filename().string());
  run.out << "PROGRESS:" << i + 1 << ":" << run.candidates.size() << ":" << name << "\n"
          << std::flush;

  std::string portal;
  try {
    portal = run.deps.detect(path);
  } catch (const std::exception& e) {
    run.skip(name, std::string("detect_portal failed: ") + e.what());
    run.out << "[skip] " << name << " -- detect_portal failed: " << e.what() << "\n" << std::flush;
    return;
  }
  run.files_seen.push_back(entry("file", name, "portal", portal));
  if (portal == "unknown") {
    run.unknown_files.push_back(name);
    run.skip(name, "not a recognised statement format");
    run.out << "[skip] " << name << " — not a recognised statement format\n" << std::flush;
    return;
  }

  size_t added = 0, future = 0, unstorable = 0;
  const csv::LongRecords long_records;
  run.router.start_file(static_cast<uint32_t>(i));
  run.file = static_cast<uint32_t>(i);
  run.path = path;
  run.dates_noted = false;
  if (portal == "simplefin") run.versions.note_fetch(path, static_cast<uint32_t>(i));
  try {
    if (portal == "plaid_removed" && run.deps.removed_ids) {
      run.versions.note_removal(path, run.deps.removed_ids(path), static_cast<uint32_t>(i));
      run.removals = true;
    } else {
      run.deps.load(path, run.portals, &run.outcome.notes,
                    routing_sink(run, added, &future, unstorable));
    }
  } catch (const std::exception& first) {
    fall_back(run, path, name, portal, first.what(), unstorable);
    note_left_out(run, name, unstorable, long_records);
    return;
  }
  // A loader that finds none of its columns reads nothing: the detection guess was wrong, and
  // the generic loader may read what the file holds. The PayPal and Wise loaders pass over
  // money moved to and from the bank and payments not completed on purpose, so a file of only
  // those rightly gives nothing.
  if (added == 0 && future == 0 && unstorable == 0 && portal != "paypal" && portal != "wise_csv") {
    if (const size_t recovered = read_generically(run, path, portal, unstorable); recovered > 0) {
      note_fallback(run, name, portal, "no transactions extracted", recovered);
      note_generic_reading(run, name, recovered);
      note_left_out(run, name, unstorable, long_records);
      return;
    }
  }
  const std::string k = std::to_string(added);
  if (portal == "wise_pdf")
    run.note(name, "Wise PDF parsed: " + k +
                       " transaction(s) extracted. Some currency-conversion rows may be "
                       "missed. For full fidelity, export from Wise → Statements as CSV.");
  if ((portal == "generic_csv" || portal == "generic_pdf") && added > 0)
    note_generic_reading(run, name, added);
  if (added == 0)
    run.note(name, "Recognized as " + portal +
                       " but no transactions were extracted. The file may be empty, a different "
                       "export type, or in a format the parser doesn't handle.");
  if (future > 0)
    run.note(name, std::to_string(future) +
                       " future-dated transaction(s) skipped (e.g. scheduled pre-authorized "
                       "payments that haven't cleared yet).");
  note_left_out(run, name, unstorable, long_records);
}

// Files named as copies of others take the account whose statement they hold.
void settle_name_accounts(Run& run) {
  const auto moves = run.names.moves([&run](uint32_t file) { return run.router.keys_of(file); },
                                     stored_named_rows);
  for (const auto& [file, account] : moves) run.router.move_file(file, account);
}

void report_malformed_dates(Run& run) {
  const size_t count = run.router.malformed_count();
  if (count == 0) return;
  std::string sample;
  for (const auto& [file, vendor] : run.router.malformed_sample()) {
    if (!sample.empty()) sample += ", ";
    sample += file + ":" + dkt::quoted(vendor);
  }
  run.note("(date-filter)", std::to_string(count) +
                                " transaction(s) dropped because their date was missing or not in "
                                "YYYY-MM-DD form (likely a loader bug). Sample: " +
                                sample);
  run.out << "[warn] dropped " << count << " malformed-date tx(s); see dashboard note\n"
          << std::flush;
}

// Each month's rows merged with its stored document; the next stored months are read on other
// threads meanwhile. A month whose stored document cannot be read is left out of the run.
void merge_months(Run& run, std::map<std::string, MonthRecords> months) {
  std::vector<std::pair<const std::string, MonthRecords>*> order;
  for (auto& month : months) order.push_back(&month);
  const size_t threads = job_threads();
  in_order(
      order.size(), threads, [&order](size_t i) { return load_for_merge(order[i]->first); },
      [&](size_t i, std::future<StoredMonth>& stored) {
        const std::string& m = order[i]->first;
        auto& list = order[i]->second;
        MergedMonth merged;
        const size_t routed = list.size();
        try {
          merged = merge_txs_for_month(stored.get(), std::move(list));
        } catch (const std::exception& e) {
          run.skip("<merge of " + m + ">",
                   "existing processed/" + m + ".json could not be read: " + e.what());
          run.out << "[error] merge failed for " << m << ": " << e.what()
                  << " -- skipping this month\n"
                  << std::flush;
          run.unreadable_months.insert(m);
          list = {};
          return;
        }
        run.pending.push_back({m, std::move(merged), routed, {}});
      });
}

// The bank-feed rows and removals of the run settled against the stored months, before the
// rows meet their months: which rows take ids of their own, which versions live.
void settle_feed_rows(Run& run) {
  if (run.versions.empty()) return;
  run.settlement = run.versions.settle();
  run.settled = true;
}

// Months the run changes without rows of their own (a removal, a replaced feed version) join
// the run, and each bank-feed transaction keeps one live version before the cache is asked.
void settle_feed_versions(Run& run) {
  std::set<std::string> merged;
  for (const auto& p : run.pending) merged.insert(p.month);
  std::map<std::string, MonthRecords> more;
  auto join = [&](const std::string& month) {
    if (!run.unreadable_months.contains(month) && merged.insert(month).second) more[month];
  };
  // Without feed rows in the run, only deleted feed rows may be superseded versions.
  auto any_deleted_feed_row = [&run] {
    for (const auto& p : run.pending)
      for (const auto& r : p.merged.records)
        if (deleted_feed_record(r)) return true;
    return false;
  };
  if (!run.settled && any_deleted_feed_row()) run.settlement = run.versions.settle();
  std::map<std::string, FeedChanges>& changes = run.settlement.months;
  // A month a removal may reach but that cannot be read is named among the skipped.
  if (run.removals)
    for (const auto& month : run.settlement.unreadable) join(month);
  for (const auto& [month, c] : changes)
    if (c.stale) join(month);
  merge_months(run, std::move(more));
  std::sort(run.pending.begin(), run.pending.end(),
            [](const Pending& a, const Pending& b) { return a.month < b.month; });

  for (auto& p : run.pending) {
    auto found = changes.find(p.month);
    if (found == changes.end()) continue;
    FeedChanges& c = found->second;
    for (auto& r : p.merged.records) {
      const std::string id = record_id(r);
      const auto out = c.superseded.find(id);
      if (out == c.superseded.end() && c.revived.contains(id)) bring_back(r);
      // A form set out in the run that read it still keeps what the user set.
      if (auto it = c.take_over.find(id); it != c.take_over.end()) take_user_fields(r, it->second);
      if (out != c.superseded.end() && out->second) mark_out(r, out->second);
      if (!c.deleted_by_user.empty() && c.deleted_by_user.contains(id)) mark_user_deleted(r);
    }
    p.superseded = std::move(c.superseded);
  }
}

// Stored rows their months cannot total are named once the months are settled: one that a
// newer bank version or a removal replaced is deleted by then and goes unnamed.
void note_lost_amounts(Run& run) {
  for (const auto& p : run.pending) {
    std::vector<std::string> ids;
    for (const auto& id : p.merged.lost_amounts)
      if (!p.superseded.contains(id)) ids.push_back(id);
    if (!ids.empty()) run.note("processed/" + p.month + ".json", lost_amounts_message(ids));
  }
}

// The first cache pass; what the cache does not know is collected for the categoriser, this
// run's new rows first.
void first_cache_pass(Run& run) {
  CacheResolver resolver(run.cache["vendors"]);
  for (auto& p : run.pending) {
    auto& records = p.merged.records;
    cache_pass(records, resolver);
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
      CacheResolver resolver(run.cache["vendors"]);
      for (auto& p : run.pending) cache_pass(p.merged.records, resolver);
    }
    try {
      save_json(run.paths.cache_file, run.cache);
    } catch (const std::exception& e) {
      run.note("(category cache)", std::string("Could not write category_cache.json: ") + e.what() +
                                       ". New vendor mappings were not persisted; they'll be "
                                       "re-derived on the next run.");
      run.out << "[warn] cache save failed: " << e.what() << "\n" << std::flush;
    }
  } catch (const std::exception& e) {
    run.note("(categorizer)", std::string("Categorization step failed: ") + e.what() + ". " +
                                  std::to_string(run.uncategorized) +
                                  " transaction(s) saved as 'Uncategorized'; re-run the "
                                  "pipeline to retry.");
    run.out << "[warn] categorizer failed: " << e.what()
            << " -- saving parsed txs as Uncategorized and continuing\n"
            << std::flush;
  }
}

// The month's file list, unknown files, reconciliation and summary; returns its record count.
size_t finish_month(const Run& run,
                    const std::vector<std::pair<std::string, std::string>>& run_seen, Pending& p) {
  Json& doc = p.merged.document;
  const auto& records = p.merged.records;
  const LedgerPass entries = [&records](const std::function<void(const LedgerEntry&)>& take) {
    for (const auto& r : records) take(summary_view(r));
  };
  // A record the summary cannot read fails the month before anything else is looked at.
  Json summary = summarize(entries);
  const LedgerPass live = [&](const std::function<void(const LedgerEntry&)>& take) {
    entries([&](const LedgerEntry& e) {
      if (!p.superseded.contains(e.id)) take(e);
    });
  };
  Json reconciliation = detect_duplicates(p.superseded.empty() ? entries : live);
  std::vector<std::pair<std::string, std::string>> seen;
  if (auto it = doc.find("files_seen"); it != doc.end() && !it->is_null()) {
    for (const auto& f : *it)
      seen.emplace_back(f.at("file").get<std::string>(), f.at("portal").get<std::string>());
  }
  seen.insert(seen.end(), run_seen.begin(), run_seen.end());
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  Json seen_json = Json::array();
  for (auto& [file, portal] : seen) seen_json.push_back(entry("file", file, "portal", portal));
  set_member(doc, "files_seen", std::move(seen_json));

  std::set<std::string> unknown(run.unknown_files.begin(), run.unknown_files.end());
  if (auto it = doc.find("unknown_portal_files"); it != doc.end() && !it->is_null()) {
    for (const auto& u : *it) unknown.insert(u.get<std::string>());
  }
  set_member(doc, "unknown_portal_files", Json(unknown));
  set_member(doc, "reconciliation", std::move(reconciliation));
  set_member(doc, "summary", std::move(summary));
  return records.size();
}

// Months are finished and their texts made on other threads; the files are written here, in
// order, a piece at a time as the texts come, and published together once all are written,
// then the dashboard bundle made from them.
void save_months(Run& run) {
  std::vector<std::pair<std::string, std::string>> run_seen;
  for (const auto& f : run.files_seen)
    run_seen.emplace_back(f["file"].get<std::string>(), f["portal"].get<std::string>());
  std::vector<PieceQueue> texts(run.pending.size());
  auto make_text = [&run, &run_seen, &texts](size_t i) {
    Pending& p = run.pending[i];
    PieceQueue& text = texts[i];
    try {
      const size_t total = finish_month(run, run_seen, p);
      write_month_text(p.merged.document, p.merged.records,
                       [&text](std::string_view piece) { text.push(piece); });
      // The bundle reads the saved text back; drop the records now.
      p.merged = MergedMonth();
      text.close();
      return total;
    } catch (...) {
      text.close();
      throw;
    }
  };
  // Told in the months' order once the saves are published.
  struct Save {
    const Pending* month;
    std::unique_ptr<AtomicTextFile> file;  // null when the text could not be written
    size_t total = 0;
    std::optional<std::string> error;
  };
  std::vector<Save> saves;
  Replacements batch;
  in_order(run.pending.size(), job_threads(), make_text, [&](size_t i, std::future<size_t>& made) {
    Pending& p = run.pending[i];
    PieceQueue& text = texts[i];
    try {
      std::optional<std::string> piece = text.pop();
      std::optional<size_t> total;
      if (!piece) total = made.get();  // what failed before the first piece
      auto file = std::make_unique<AtomicTextFile>(run.paths.processed / (p.month + ".json"));
      for (; piece; piece = text.pop()) file->write(*piece);
      if (!total) total = made.get();
      file->finish(batch);
      saves.push_back({&p, std::move(file), *total, std::nullopt});
    } catch (const std::exception& e) {
      text.abandon();
      saves.push_back({&p, nullptr, 0, e.what()});
    } catch (...) {
      // The run ends here: no text is waited for any more.
      for (auto& t : texts) t.abandon();
      throw;
    }
  });
  // The bundle is made from the texts just written while the disk takes them, and published
  // after them.
  FreshMonths written;
  for (const Save& save : saves)
    if (save.file) written[save.month->month + ".json"] = {nullptr, save.file->text_path()};
  std::ostringstream bundle_log;
  std::unique_ptr<DashboardBundle> bundle;
  std::optional<std::string> bundle_error;
  auto make_bundle = [&] {
    try {
      bundle = std::make_unique<DashboardBundle>(bundle_log, written);
    } catch (const std::exception& e) {
      bundle_error = e.what();
    }
  };
  {
    // The months' flushes are waited for beside it, on a thread joined however it ends.
    struct Flushing {
      std::optional<std::thread> thread;
      ~Flushing() {
        if (thread) thread->join();
      }
    } flushing;
    try {
      flushing.thread.emplace([&batch] { batch.flush(); });
    } catch (const std::system_error&) {
      // Flushed by the publication instead.
    }
    make_bundle();
  }
  const std::vector<Replacements::Outcome> outcomes = batch.publish();
  size_t next_outcome = 0;
  bool all_published = true;
  for (Save& save : saves) {
    const Pending& p = *save.month;
    if (save.file) {
      try {
        save.file->published(outcomes[next_outcome++]);
      } catch (const std::exception& e) {
        save.error = e.what();
        all_published = false;
      }
    }
    if (save.error) {
      run.skip("<save of " + p.month + ">",
               "could not save processed/" + p.month + ".json: " + *save.error);
      run.out << "[error] save failed for " << p.month << ": " << *save.error << " -- continuing\n"
              << std::flush;
      continue;
    }
    run.out << "[ok] wrote " << (run.paths.processed / (p.month + ".json")).string() << " ("
            << save.total << " total txs, " << p.routed << " in this run).\n";
    run.outcome.touched_months.push_back(p.month);
  }
  if (run.outcome.touched_months.empty())
    run.out << "[warn] no transactions found under " << run.target << ".\n";
  if (!all_published) {
    // Made again from what stands on the disk now.
    bundle.reset();
    bundle_error.reset();
    bundle_log.str("");
    written.clear();
    for (const auto& month : run.outcome.touched_months) written[month + ".json"] = {};
    make_bundle();
  }
  if (bundle) {
    try {
      bundle->publish();
    } catch (const std::exception& e) {
      bundle_error = e.what();
    }
  }
  run.out << bundle_log.str();
  if (bundle_error) {
    run.note("(dashboard bundle)",
             "dashboard_data.json refresh failed: " + *bundle_error +
                 ". Per-month files are saved; re-run to regenerate the bundle.");
    run.out << "[warn] dashboard refresh failed: " << *bundle_error << "\n" << std::flush;
  }
}

}  // namespace

ProcessOutcome process(const std::string& month_hint, const std::optional<fs::path>& input_dir,
                       const std::vector<fs::path>& input_files, const PipelineDeps& deps,
                       std::ostream& out) {
  Run run(deps, out);
  load_settings(run);
  if (!find_candidates(run, month_hint, input_dir, input_files)) return std::move(run.outcome);
  run.today = deps.today ? deps.today() : today_local();
  for (size_t i = 0; i < run.candidates.size(); ++i) load_candidate(run, i);
  settle_name_accounts(run);
  report_malformed_dates(run);
  settle_feed_rows(run);
  merge_months(run, run.router.take_months(run.settlement.ids));
  settle_feed_versions(run);
  note_lost_amounts(run);
  first_cache_pass(run);
  categorize_collected(run);
  run.collected = {};  // the records wait for their saves; the questions need not
  run.collected_keys = {};
  save_months(run);
  return std::move(run.outcome);
}

}  // namespace dkt
