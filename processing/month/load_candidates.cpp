// The pipeline's first stage: the settings a run needs, the files it reads, and each file
// detected and loaded, its rows routed to their months, with the notes its reading leaves.

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "processing/errors.hpp"
#include "processing/loaders/csv.hpp"
#include "processing/month/pipeline_run.hpp"
#include "processing/records/amounts.hpp"
#include "processing/records/quoted.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/text/utf8.hpp"

namespace dkt::pipeline {

namespace {

// Compares the name's tail with each listed extension in all-lower or all-upper case only, so
// "x.Csv" is not a candidate; the size check keeps compare from starting before the name. For
// "a.csv" (5 bytes) and ".csv" (4), the compare starts at offset 1.
bool has_candidate_extension(const std::string& name) {
  static const char* exts[] = {".csv", ".CSV", ".pdf", ".PDF", ".json", ".JSON"};
  for (const char* ext : exts) {
    size_t n = std::strlen(ext);
    if (name.size() >= n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// Each byte goes through unsigned char before tolower, so a byte above 127 is never passed as a
// negative value; ".CSV" and ".Csv" both become ".csv", which picks the generic CSV loader.
std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// The file name is passed through sanitize_utf8 before it is placed in the note text; the caller's
// dates_noted flag limits this to one note per file.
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
  // Every row is shown to run.names first, even one dropped below. The unstorable test comes
  // before the date test, so a future row with an unstorable amount counts only as unstorable.
  // Dates compare as text, which orders correctly only for YYYY-MM-DD; an empty date is routed
  // anyway and the router counts it as malformed. count++ gives the file's routed rows indices 0,
  // 1, 2 in arrival order.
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
  // A file already read by a generic loader gets no second generic reading.
  if (portal == "generic_csv" || portal == "generic_pdf") return 0;
  const std::string ext = lower_ext(path);
  const Loader* generic = nullptr;
  // Only .csv and .pdf have generic loaders, so a .json file, or a kind whose loader is not set,
  // recovers nothing.
  if (ext == ".csv" && run.deps.generic_csv) generic = &run.deps.generic_csv;
  if (ext == ".pdf" && run.deps.generic_pdf) generic = &run.deps.generic_pdf;
  if (!generic) return 0;
  // Counts only rows routed; with a null future pointer, future-dated rows are dropped without
  // being counted.
  size_t recovered = 0;
  try {
    (*generic)(path, routing_sink(run, recovered, nullptr, unstorable));
  } catch (const std::exception&) {
    return 0;  // its rows stay, but count as nothing recovered
  }
  return recovered;
}

// The same fallback is reported twice: as a note attached to the file and as a "[fallback]" line
// on the run's output, flushed at once.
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
  // A generic reading that threw also returns 0, so the file is recorded as skipped with the first
  // loader's message, even if the generic loader routed some rows before failing.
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
  // Unstorable rows and long records are reported in separate notes, and either note appears only
  // when its count is above zero.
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

}  // namespace

// Must run before any load_candidate, since the loaders receive run.portals. A cache that is not
// an object, or lacks "vendors", throws KeyError.
void load_settings(Run& run) {
  run.portals = load_named_json(run.paths.portals_file);
  run.taxonomy = load_named_json(run.paths.categories_file);
  run.cache = load_named_json(run.paths.cache_file);
  if (!run.cache.is_object() || !run.cache.contains("vendors"))
    throw KeyError("'vendors' missing from category_cache.json");
}

// Explicit files take precedence over any folder. Otherwise the folder is input_dir or
// raw/<month_hint>. Returns false only when that path does not exist. A path that exists but is
// not a directory becomes the only candidate, whatever its extension. Iteration errors go to ec
// and leave the list short instead of throwing.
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
  // Paths are normalised before sorting, so "d/./x.csv" and "d/x.csv" become equal and unique
  // keeps one. The sorted order fixes each file's index, which is used as the router's file
  // number.
  for (auto& c : candidates) c = c.lexically_normal();
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // For explicit files the label counts files after duplicates are removed.
  if (!input_files.empty()) run.target = std::to_string(candidates.size()) + " input file(s)";
  return true;
}

// i indexes run.candidates. The progress line is 1-based: the first of three files prints
// "PROGRESS:1:3:<name>".
void load_candidate(Run& run, size_t i) {
  const fs::path& path = run.candidates[i];
  const std::string name = text::sanitize_utf8(path.filename().string());
  run.out << "PROGRESS:" << i + 1 << ":" << run.candidates.size() << ":" << name << "\n"
          << std::flush;

  std::string portal;
  try {
    // If detection throws, the file is skipped before it enters files_seen.
    portal = run.deps.detect(path);
  } catch (const std::exception& e) {
    run.skip(name, std::string("detect_portal failed: ") + e.what());
    run.out << "[skip] " << name << " -- detect_portal failed: " << e.what() << "\n" << std::flush;
    return;
  }
  // The file enters files_seen as soon as detection succeeds, including when its portal is
  // "unknown".
  run.files_seen.push_back(entry("file", name, "portal", portal));
  if (portal == "unknown") {
    run.unknown_files.push_back(name);
    run.skip(name, "not a recognised statement format");
    run.out << "[skip] " << name << " — not a recognised statement format\n" << std::flush;
    return;
  }

  size_t added = 0, future = 0, unstorable = 0;
  const csv::LongRecords long_records;
  // The per-file state is reset before any loader runs, because routing_sink reads run.file,
  // run.path and dates_noted for every row.
  run.router.start_file(static_cast<uint32_t>(i));
  run.file = static_cast<uint32_t>(i);
  run.path = path;
  run.dates_noted = false;
  if (portal == "simplefin") run.versions.note_fetch(path, static_cast<uint32_t>(i));
  try {
    // A removal file is read only when removed_ids is set; without it, the file goes through the
    // ordinary loader like any other.
    if (portal == "plaid_removed" && run.deps.removed_ids) {
      run.versions.note_removal(path, run.deps.removed_ids(path), static_cast<uint32_t>(i));
      run.removals = true;
    } else {
      run.deps.load(path, run.portals, &run.outcome.notes,
                    routing_sink(run, added, &future, unstorable));
    }
  } catch (const std::exception& first) {
    // Rows routed before the loader threw stay routed. unstorable keeps counting through the
    // generic reading, so the left-out note covers both loaders.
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
  // Generic portals get their spot-check note here, because read_generically never runs for them.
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

// Must run after every candidate is loaded: run.names decides which files' rows move, from each
// file's router keys and the stored named rows, and the router applies each move.
void settle_name_accounts(Run& run) {
  const auto moves = run.names.moves([&run](uint32_t file) { return run.router.keys_of(file); },
                                     stored_named_rows);
  for (const auto& [file, move] : moves) run.router.move_file(file, move);
}

// Returns without a note when nothing was dropped; otherwise the sample pairs each file with its
// quoted vendor, separated by ", ".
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

}  // namespace dkt::pipeline
