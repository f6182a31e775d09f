/*
 * Reads stored month documents, turns their records into ledger entries, finds possible
 * cross-portal duplicates, totals summaries, and writes the dashboard bundle. detect_duplicates
 * and summarize take a LedgerPass, a callable that replays every entry to a visitor;
 * detect_duplicates replays it twice, so a pass must give the same entries in the same order each
 * time. DashboardBundle writes the categories and then each month, nested and indented, into a
 * temporary file beside the bundle. Months are prepared on worker threads while earlier ones are
 * written in their order. The temporary file is then put in place by publish, or removed by the
 * destructor if publish never succeeds; refresh_dashboard_bundle does both steps.
 */
#include "processing/month/month.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "processing/errors.hpp"
#include "processing/json/parse.hpp"
#include "processing/json/pretty.hpp"
#include "processing/records/amounts.hpp"
#include "processing/records/quoted.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/durable_files.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/storage/replacement_text.hpp"
#include "processing/storage/temp_names.hpp"
#include "processing/storage/text_files.hpp"
#include "processing/threads/digest_table.hpp"
#include "processing/threads/in_order.hpp"

namespace dkt {

// When the file exists, it is mapped and parsed with "transactions" deferred: the items and the
// requested fields come back separately, and pages are given back as the parser passes them.
// stored.text keeps the mapping open. A missing file gives a fresh skeleton with empty lists and
// an empty summary, and leaves records and fields empty.
StoredMonth load_existing_month(const std::string& month,
                                std::initializer_list<std::string_view> fields) {
  fs::path path = data_paths().processed / (month + ".json");
  StoredMonth stored;
  if (fs::exists(path)) {
    stored.text = map_json_text(path);
    const MappedFile& file = *stored.text;
    auto parsed = parse_json_deferring(file.text(), "transactions", fields,
                                       [&file](size_t passed) { file.release(passed); });
    stored.document = std::move(parsed.doc);
    stored.records = std::move(parsed.items);
    stored.fields = std::move(parsed.fields);
    return stored;
  }
  Json& doc = stored.document;
  doc = Json::object();
  doc["month"] = month;
  doc["files_seen"] = Json::array();
  doc["unknown_portal_files"] = Json::array();
  doc["transactions"] = Json::array();
  doc["reconciliation"] = Json::array();
  doc["summary"] = Json::object();
  return stored;
}

// A lost amount (null, or a number storable_amount rejects) is replaced by 0.0 in a copy, so
// from_json still reads the other required fields. The entry then carries amount 0 and totalled
// false.
LedgerEntry ledger_entry(const Json& record) {
  auto amount = record.find("amount");  // end() when not an object
  const bool lost = amount != record.end() && lost_amount(*amount);
  Transaction t;
  if (lost) {
    // Read as any other record, for the required fields; only its amount is not read.
    Json readable = record;
    readable["amount"] = 0.0;
    t = Transaction::from_json(readable, false);
  } else {
    t = Transaction::from_json(record, false);
  }
  return {std::move(t.id),       std::move(t.date),        t.amount,  std::move(t.portal),
          std::move(t.category), std::move(t.subcategory), t.deleted, !lost};
}

namespace {

// The returned callable holds a reference to txs, so it must not outlive the vector. Each call
// replays every entry in vector order.
LedgerPass pass_over(const std::vector<LedgerEntry>& txs) {
  return [&txs](const std::function<void(const LedgerEntry&)>& take) {
    for (const auto& t : txs) take(t);
  };
}

// What groups entries as one date and amount: the date's place among the month's dates, and
// the rounded amount's bits, or for an amount fixed2 writes otherwise, its text's place.
struct DayAmount {
  // Index of the date text in the current call's date table, not a calendar value.
  uint32_t date = 0;
  uint32_t odd = 0;  // 1 + the text's place, 0 for whole cents
  uint64_t bits = 0;
  // Comparing all three fields keeps keys that share a digest in separate groups.
  bool operator==(const DayAmount&) const = default;
  // A shift-xor-multiply mix of the three fields, so that nearby dates and amounts spread across
  // the digest table.
  uint64_t digest() const {
    uint64_t h = bits ^ (uint64_t{date} << 32 | odd);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  }
};

}  // namespace

// The first pass groups totalled entries by date and rounded amount, counting them and noting
// whether any entry's portal differs from the group's first. A group becomes an issue only if it
// has at least two entries, a positive amount and mixed portals. For example, two 12.50 entries on
// one date from portals A and B make one issue, but two from A alone make none. A second pass runs
// only when there are issues, and collects their ids and portals.
Json detect_duplicates(const LedgerPass& entries) {
  // One small record per date and amount; ids are gathered only for the groups that show.
  struct Group {
    DayAmount key;
    double amount;
    uint32_t count = 0;
    uint32_t portal;  // of the first entry, in `portals`
    bool mixed = false;
    int32_t shown = -1;  // place among the issues
  };
  std::vector<Group> groups;
  DigestTable index;
  std::unordered_map<std::string, uint32_t> date_at, odd_at, portal_at;
  std::vector<std::string> portals;
  // Gives each new text the next dense index, starting at 0; a text already present keeps its
  // first index.
  auto place_of = [](std::unordered_map<std::string, uint32_t>& at, const std::string& text) {
    return at.emplace(text, static_cast<uint32_t>(at.size())).first->second;
  };
  auto key_of = [&](const LedgerEntry& t) {
    DayAmount key;
    key.date = place_of(date_at, t.date);
    const double amount = round2(t.amount);
    // A rounded amount that is a whole number of cents is keyed by its bits; any other value is
    // keyed by its fixed2 text, so values that print alike group together.
    if (whole_cents(amount)) {
      key.bits = std::bit_cast<uint64_t>(amount);
    } else {
      key.odd = 1 + place_of(odd_at, fixed2(amount));
    }
    return key;
  };
  auto find = [&](const DayAmount& key) {
    return index.find(key.digest(), [&](size_t k) { return groups[k].key == key; });
  };
  entries([&](const LedgerEntry& t) {
    if (!t.totalled) return;
    const uint32_t portal = place_of(portal_at, t.portal);
    // The index equals portals.size() only when the portal was just added, which keeps portals in
    // step with portal_at.
    if (portal == portals.size()) portals.push_back(t.portal);
    const DayAmount key = key_of(t);
    std::optional<size_t> at = find(key);
    if (!at) {
      at = groups.size();
      // The group keeps the first entry's rounded amount and portal; later entries only raise the
      // count and may set mixed.
      groups.push_back({key, round2(t.amount), 0, portal});
      // The second callback lets the table get the digest of any stored group again, for example
      // when it grows.
      index.add(key.digest(), [&](size_t k) { return groups[k].key.digest(); });
    }
    Group& g = groups[*at];
    ++g.count;
    g.mixed = g.mixed || g.portal != portal;
  });
  struct Issue {
    std::string date;
    double amount = 0.0;
    Json ids = Json::array();
    std::vector<std::string> portals;
  };
  std::vector<Issue> issues;
  for (auto& g : groups) {
    // !(g.amount > 0) also drops a NaN amount, and income entries, which have negative amounts.
    if (g.count < 2 || !(g.amount > 0) || !g.mixed) continue;
    g.shown = static_cast<int32_t>(issues.size());
    issues.emplace_back().amount = g.amount;
  }
  if (!issues.empty()) {
    entries([&](const LedgerEntry& t) {
      if (!t.totalled) return;
      // The lookup cannot miss, because this pass replays the same totalled entries, whose keys
      // were all entered in the first pass.
      const Group& g = groups[*find(key_of(t))];
      if (g.shown < 0) return;
      Issue& issue = issues[static_cast<size_t>(g.shown)];
      // The issue takes the date of its first entry in pass order; its ids keep pass order.
      if (issue.ids.empty()) issue.date = t.date;
      issue.ids.push_back(t.id);
      issue.portals.push_back(t.portal);
    });
  }
  Json out = Json::array();
  for (auto& i : issues) {
    // Portals are sorted and deduplicated, so two entries from A and one from B list ["A", "B"].
    std::sort(i.portals.begin(), i.portals.end());
    i.portals.erase(std::unique(i.portals.begin(), i.portals.end()), i.portals.end());
    Json issue = Json::object();
    issue["kind"] = "possible_duplicate_across_portals";
    issue["date"] = i.date;
    issue["amount"] = i.amount;
    issue["transaction_ids"] = std::move(i.ids);
    issue["portals"] = i.portals;
    issue["status"] = "open";
    out.push_back(std::move(issue));
  }
  return out;
}

Json detect_duplicates(const std::vector<LedgerEntry>& txs) {
  return detect_duplicates(pass_over(txs));
}

// Deleted entries are skipped entirely. An untotalled entry still counts in transaction_count but
// adds to no total. Negative amounts add to income as positive values; zero and positive amounts
// add to expense and to the category and "category / subcategory" sums. For example, -100,
// Food/Groceries 30 and Food/Dining 20 give income 100, expense 50, Food 50, and a count of 3.
// Rounding is applied only to the final sums.
Json summarize(const LedgerPass& entries) {
  double income = 0, expense = 0;
  std::vector<std::pair<std::string, double>> by_cat, by_sub;
  std::unordered_map<std::string, size_t> cat_at, sub_at;
  auto add = [](auto& list, auto& at, const std::string& key, double v) {
    auto [it, added] = at.emplace(key, list.size());
    if (added) list.emplace_back(key, 0.0);
    list[it->second].second += v;
  };
  int64_t count = 0;
  std::string sub_key;
  entries([&](const LedgerEntry& t) {
    if (t.deleted) return;
    ++count;
    if (!t.totalled) return;
    if (t.amount < 0) {
      income += -t.amount;
    } else {
      expense += t.amount;
      add(by_cat, cat_at, t.category, t.amount);
      sub_key = t.category;
      sub_key += " / ";
      sub_key += t.subcategory;
      add(by_sub, sub_at, sub_key, t.amount);
    }
  });
  Json s = Json::object();
  s["income_total"] = round2(income);
  s["expense_total"] = round2(expense);
  Json cats = Json::object(), subs = Json::object();
  for (auto& [k, v] : by_cat) cats[k] = round2(v);
  for (auto& [k, v] : by_sub) subs[k] = round2(v);
  s["by_category"] = std::move(cats);
  s["by_subcategory"] = std::move(subs);
  s["transaction_count"] = count;
  return s;
}

Json summarize(const std::vector<LedgerEntry>& txs) {
  return summarize(pass_over(txs));
}

// A missing or null "transactions" gives a summary with zero totals and count 0; any other
// non-array value throws TypeError before the summary is touched.
void recompute_summary(Json& doc) {
  std::vector<LedgerEntry> entries;
  auto it = doc.find("transactions");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_array()) throw TypeError("'transactions' is not a list");
    entries.reserve(it->size());
    for (const auto& t : *it) entries.push_back(ledger_entry(t));
  }
  set_member(doc, "summary", summarize(entries));
}

// Only null or a non-storable number counts as lost, so a string amount is not lost here.
bool lost_amount(const Json& amount) {
  return amount.is_null() || (amount.is_number() && !storable_amount(amount.get<double>()));
}

bool has_lost_amount(const Json& record) {
  auto amount = record.find("amount");
  return amount != record.end() && lost_amount(*amount);
}

// Removes reconciliation issues whose own "amount" is lost and returns how many were removed;
// without a reconciliation array, nothing is removed and the result is 0.
size_t drop_lost_issues(Json& doc) {
  auto it = doc.find("reconciliation");
  if (it == doc.end() || !it->is_array()) return 0;
  return std::erase_if(it->get_ref<Json::array_t&>(),
                       [](const Json& issue) { return has_lost_amount(issue); });
}

// count includes deleted records with lost amounts, while live_ids lists only those not deleted.
LostAmounts lost_amounts_of(const Json& doc) {
  LostAmounts lost;
  auto it = doc.find("transactions");
  if (it == doc.end() || !it->is_array()) return lost;
  for (const auto& t : *it) {
    if (!has_lost_amount(t)) continue;
    ++lost.count;
    const LedgerEntry e = ledger_entry(t);
    if (!e.deleted) lost.live_ids.push_back(e.id);
  }
  return lost;
}

// Names at most five ids; seven ids give "7 stored transaction(s) ..." followed by the first five
// and ", ...".
std::string lost_amounts_message(const std::vector<std::string>& ids) {
  constexpr size_t kNamed = 5;
  std::string named;
  for (size_t k = 0; k < std::min(ids.size(), kNamed); ++k) named += (k ? ", " : "") + ids[k];
  if (ids.size() > kNamed) named += ", ...";
  return std::to_string(ids.size()) +
         " stored transaction(s) kept as saved but left out of the totals and reconciliation: "
         "the amount is not a finite number below 10^13 in size (" +
         named + ").";
}

void set_member(Json& doc, const std::string& key, Json value) {
  doc[key] = std::move(value);
}

namespace {

// Writes a document's pretty text (or a piece of it) as it would appear nested at `depth`
// inside a two-space indented document, through a buffer the caller keeps, a megabyte at a
// time; `passed(n)` hears that the first n bytes of the text are written.
void write_nested(FILE* f, std::string_view text, int depth, std::string& buffer,
                  const std::function<void(size_t)>& passed = {}) {
  // Indentation goes after each newline only, so the first line is written where the caller left
  // the stream. Text "{\n\"a\": 1\n}" at depth 2 gets four spaces before the second and third
  // lines. Once the buffer reaches a megabyte, it is written out and passed(start) hears how many
  // text bytes are consumed; the final remainder is written without that call.
  constexpr size_t kPiece = size_t{1} << 20;
  const std::string pad(static_cast<size_t>(depth) * 2, ' ');
  buffer.clear();
  size_t start = 0;
  while (true) {
    const void* hit = std::memchr(text.data() + start, '\n', text.size() - start);
    size_t nl =
        hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    buffer.append(text, start, nl - start);
    if (!hit) break;
    buffer += '\n';
    buffer += pad;
    start = nl + 1;
    if (buffer.size() >= kPiece) {
      std::fwrite(buffer.data(), 1, buffer.size(), f);
      buffer.clear();
      if (passed) passed(start);
    }
  }
  std::fwrite(buffer.data(), 1, buffer.size(), f);
}

void write_nested_json(FILE* f, const Json& value, int depth, std::string& buffer) {
  write_nested(f, std::string_view(pretty_json(value)), depth, buffer);
}

// Collects the non-directory entries ending in lowercase ".json", sorted by file name; a missing
// folder, or an iteration error, gives fewer files instead of an error.
std::vector<fs::path> month_files() {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path& dir = data_paths().processed;
  if (!fs::is_directory(dir, ec)) return files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0 &&
        !fs::is_directory(entry.path(), ec))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

// A month file in the form save_json would write its document, which most files are: the
// file's own text, mapped, its pages given back as they are checked; otherwise the document's
// text made whole.
struct StoredForm {
  std::unique_ptr<MappedFile> file;  // null when made
  std::string made;
  std::string_view text() const { return file ? file->text() : std::string_view(made); }
};
// A file already in pretty form keeps its mapping, and its pages are released as the check passes
// them. Any other file is parsed and re-pretty-printed, and its mapping is dropped. A parse
// failure throws, which callers use as the test of whether a month is readable.
StoredForm stored_form(const fs::path& path) {
  StoredForm form;
  form.file = map_json_text(path);
  const MappedFile& file = *form.file;
  if (!is_pretty_form(file.text(), 0, [&file](size_t checked) { file.release(checked); })) {
    form.made = pretty_json(parse_json(file.text()));
    form.file.reset();
  }
  return form;
}

void warn_skip(std::ostream& log, const std::string& name, const std::exception& e) {
  log << "[warn] bundle refresh: skipping " << name << " (" << e.what()
      << "); other months will still load\n"
      << std::flush;
}

// The month files in name order, with the months not yet under their names in their places.
std::vector<fs::path> bundled_files(const FreshMonths& fresh) {
  // Fresh months are added even when not yet on disk; sorting by name and removing exact
  // duplicates keeps one entry for a fresh month that is already on disk.
  auto files = month_files();
  for (const auto& [name, month] : fresh) files.push_back(data_paths().processed / name);
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// The taxonomy; where it cannot be read, the unreadable months are still reported before the
// refresh gives up.
Json bundled_categories(std::ostream& log, const std::vector<fs::path>& files,
                        const FreshMonths& fresh) {
  // When the taxonomy cannot be read, each stored month is still checked with stored_form so that
  // every unreadable one gets a warning, and then the taxonomy's own error is rethrown.
  try {
    return load_named_json(data_paths().categories_file);
  } catch (const std::exception&) {
    for (const auto& file : files) {
      std::string name = file.filename().string();
      if (fresh.count(name)) continue;
      try {
        stored_form(file);
      } catch (const std::exception& e) {
        warn_skip(log, name, e);
      }
    }
    throw;
  }
}

// The bundle's "months" as they are written to `f`, and the months left out.
class BundledMonths {
 public:
  BundledMonths(std::ostream& log, FILE* f, const std::vector<fs::path>& files,
                const FreshMonths& fresh, std::string& nested)
      : log_(log), f_(f), files_(files), fresh_(fresh), nested_(nested) {}

  // Each month is read and checked, or an edited one's text made, on a worker while the months
  // before it are written here, in their order.
  void write(int fd, const fs::path& tmp) {
    // in_order runs prepare on workers ahead of time while this thread writes months strictly in
    // index order; writeback of what is written so far starts before each month.
    in_order(
        files_.size(), job_threads(), [this](size_t i) { return prepare(i); },
        [&](size_t i, std::future<Prepared>& prepared) {
          // What the buffer handed on so far goes to the disk while the rest is made.
          start_writeback(fd, tmp);
          write_month(files_[i], prepared.get());
        });
  }

  // Months written so far; it chooses the separator and the closing form of the list.
  size_t included = 0;
  Json skipped = Json::array();

 private:
  struct Prepared {
    StoredForm stored;
    std::exception_ptr unreadable;
  };

  // A stored month's read failure is captured as an exception_ptr, to be reported on the writing
  // thread. A fresh month with a document gets its pretty text made here. A fresh month without
  // one gets an empty result and is copied from its file at write time.
  Prepared prepare(size_t i) const {
    Prepared month;
    auto it = fresh_.find(files_[i].filename().string());
    if (it == fresh_.end()) {
      try {
        month.stored = stored_form(files_[i]);
      } catch (const std::exception&) {
        month.unreadable = std::current_exception();
      }
    } else if (it->second.doc) {
      month.stored.made = pretty_json(*it->second.doc);
    }
    return month;
  }

  // Each skipped month becomes a {file, reason} entry in the bundle and a warning in the log.
  void skip(const std::string& name, const std::exception& e) {
    Json entry = Json::object();
    entry["file"] = name;
    entry["reason"] = error_text(e);
    skipped.push_back(std::move(entry));
    warn_skip(log_, name, e);
  }

  void write_month(const fs::path& file, const Prepared& month) {
    std::string name = file.filename().string();
    auto it = fresh_.find(name);
    // The first month opens with a newline and no comma; later ones get ",\n" before their
    // indentation.
    const char* separator = included == 0 ? "\n    " : ",\n    ";
    if (it != fresh_.end() && !it->second.doc) {
      // Just written in the saved form: copied as it is, a piece at a time.
      bool started = false;
      try {
        const fs::path& text_file = it->second.text.empty() ? file : it->second.text;
        read_file_pieces(text_file, [&](std::string_view piece) {
          if (!started) std::fputs(separator, f_);
          started = true;
          write_nested(f_, piece, 2, nested_);
        });
      } catch (const std::exception& e) {
        // Once part of the month has been written, skipping it would leave partial text in the
        // bundle, so the error goes up; before that, the month is skipped cleanly.
        if (started) throw;
        skip(name, e);
        return;
      }
      ++included;
      return;
    }
    if (month.unreadable) {
      try {
        // The stored failure is rethrown here only to reach it as a std::exception for skip.
        std::rethrow_exception(month.unreadable);
      } catch (const std::exception& e) {
        skip(name, e);
      }
      return;
    }
    std::fputs(separator, f_);
    // Null for made text, so only a mapped month has pages to give back as they are written.
    const MappedFile* mapped = month.stored.file.get();
    write_nested(f_, month.stored.text(), 2, nested_, [mapped](size_t written) {
      if (mapped) mapped->release(written);
    });
    ++included;
  }

  std::ostream& log_;
  FILE* f_;
  const std::vector<fs::path>& files_;
  const FreshMonths& fresh_;
  std::string& nested_;
};

}  // namespace

// Categories are loaded before the temporary file is created, so a failure there leaves nothing
// behind. After creation, the Unfinished guard closes and unlinks the temporary file on any throw
// until given_up is cleared. On success, the descriptor, temporary path and compared text stay in
// the object for publish.
DashboardBundle::DashboardBundle(std::ostream& log, const FreshMonths& fresh) : log_(log) {
  const auto& paths = data_paths();
  const std::vector<fs::path> files = bundled_files(fresh);
  const Json categories = bundled_categories(log, files, fresh);

  fs::path& tmp = tmp_;
  const int fd = create_replacement_beside(paths.bundle_file, tmp);
  // The message names the temporary path, or the bundle path when no temporary name was set.
  if (fd < 0)
    throw OSError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) +
                  ": " + dkt::quoted((tmp.empty() ? paths.bundle_file : tmp).string()));
  // A bundle given up half-way takes its temporary file with it.
  struct Unfinished {
    int fd;
    const fs::path& tmp;
    bool given_up = true;
    ~Unfinished() {
      if (!given_up) return;
      ::close(fd);
      ::unlink(tmp.c_str());
    }
  } unfinished{fd, tmp};
  // Written only from where it differs from the bundle it replaces; a month held as a document
  // is one its caller changed, so the bundle differs from there at least.
  const bool changed = std::any_of(fresh.begin(), fresh.end(),
                                   [](const auto& month) { return month.second.doc != nullptr; });
  ReplacementText text(fd, paths.bundle_file, !changed);
  FILE* f = text.stream();
  if (!f)
    throw OSError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) +
                  ": " + dkt::quoted(tmp.string()));
  std::string nested;
  std::fputs("{\n  \"categories\": ", f);
  write_nested_json(f, categories, 1, nested);
  std::fputs(",\n  \"months\": [", f);
  BundledMonths months(log, f, files, fresh, nested);
  months.write(fd, tmp);
  // With no months written, the list closes on the same line as "[", giving "\"months\": []".
  std::fputs(months.included == 0 ? "]" : "\n  ]", f);
  // The skipped list is written only when a month was skipped.
  if (!months.skipped.empty()) {
    std::fputs(",\n  \"bundle_skipped_months\": ", f);
    write_nested_json(f, months.skipped, 1, nested);
  }
  std::fputs("\n}", f);
  const ReplacementText::End end = text.finish();
  if (end.err != 0) {
    throw OSError(std::string("[Errno ") + std::to_string(end.err) + "] " + std::strerror(end.err) +
                  ": " + dkt::quoted(paths.bundle_file.string()));
  }
  // Ownership passes from the guard to fd_; from here on, the destructor cleans up if publish is
  // never called or never reached.
  unfinished.given_up = false;
  fd_ = fd;
  compared_ = end.text;
  included_ = months.included;
  skipped_ = months.skipped.size();
}

// fd_ is negative after publish, so the destructor closes and unlinks only a bundle that was never
// published.
DashboardBundle::~DashboardBundle() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
}

void DashboardBundle::publish() {
  const fs::path& bundle_file = data_paths().bundle_file;
  // Published only once on the disk, after the months it was made from.
  const Replacements::Outcome published = replace_file(fd_, tmp_, bundle_file, compared_);
  // fd_ is cleared before the result is checked, so the destructor does not close or unlink again,
  // whether publishing succeeded or failed.
  fd_ = -1;
  if (published.failed != Replacements::Step::done) {
    throw OSError(std::string("[Errno ") + std::to_string(published.err) + "] " +
                  std::strerror(published.err) + ": " + dkt::quoted(bundle_file.string()));
  }
  log_ << "[ok] refreshed dashboard_data.json (" << included_ << " months)";
  if (skipped_ > 0) log_ << ", " << skipped_ << " skipped";
  log_ << "\n";
}

// If publish throws, the temporary object's destructor still runs, but finds fd_ already cleared.
void refresh_dashboard_bundle(std::ostream& log, const FreshMonths& fresh) {
  DashboardBundle(log, fresh).publish();
}

}  // namespace dkt
