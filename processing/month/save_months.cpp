// The run's last stage: each month finished and written, the batch published, the saves told
// and the dashboard bundle made from what was written.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "processing/month/month.hpp"
#include "processing/month/pipeline_run.hpp"
#include "processing/storage/durable_files.hpp"
#include "processing/threads/in_order.hpp"

namespace dkt::pipeline {

namespace {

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

// Told in the months' order once the saves are published.
struct Save {
  const Pending* month;
  std::unique_ptr<AtomicTextFile> file;  // null when the text could not be written
  size_t total = 0;
  std::optional<std::string> error;
};

// The dashboard bundle made from the months written, with its log lines and what failed.
struct Bundle {
  std::ostringstream log;
  std::unique_ptr<DashboardBundle> made;
  std::optional<std::string> error;

  void make(const FreshMonths& written) {
    try {
      made = std::make_unique<DashboardBundle>(log, written);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  void remake(const FreshMonths& written) {
    made.reset();
    error.reset();
    log.str("");
    make(written);
  }
};

// Months are finished and their texts made on other threads; the files are written here, in
// order, a piece at a time as the texts come, into the batch that publishes them together.
void write_months(Run& run, Replacements& batch, std::vector<Save>& saves) {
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
}

// The bundle is made while the months' flushes are waited for beside it, on a thread joined
// however it ends.
void make_while_flushing(Bundle& bundle, const FreshMonths& written, Replacements& batch) {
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
  bundle.make(written);
}

// Each save told in the months' order; false when one could not be published.
bool report_saves(Run& run, std::vector<Save>& saves,
                  const std::vector<Replacements::Outcome>& outcomes) {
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
  return all_published;
}

void publish_bundle(Run& run, Bundle& bundle) {
  if (bundle.made) {
    try {
      bundle.made->publish();
    } catch (const std::exception& e) {
      bundle.error = e.what();
    }
  }
  run.out << bundle.log.str();
  if (bundle.error) {
    run.note("(dashboard bundle)",
             "dashboard_data.json refresh failed: " + *bundle.error +
                 ". Per-month files are saved; re-run to regenerate the bundle.");
    run.out << "[warn] dashboard refresh failed: " << *bundle.error << "\n" << std::flush;
  }
}

}  // namespace

void save_months(Run& run) {
  std::vector<Save> saves;
  Replacements batch;
  write_months(run, batch, saves);
  // The bundle is made from the texts just written while the disk takes them, and published
  // after them.
  FreshMonths written;
  for (const Save& save : saves)
    if (save.file) written[save.month->month + ".json"] = {nullptr, save.file->text_path()};
  Bundle bundle;
  make_while_flushing(bundle, written, batch);
  const bool all_published = report_saves(run, saves, batch.publish());
  if (run.outcome.touched_months.empty())
    run.out << "[warn] no transactions found under " << run.target << ".\n";
  if (!all_published) {
    // Made again from what stands on the disk now.
    written.clear();
    for (const auto& month : run.outcome.touched_months) written[month + ".json"] = {};
    bundle.remake(written);
  }
  publish_bundle(run, bundle);
}

}  // namespace dkt::pipeline
