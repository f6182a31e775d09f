/*
 * Runs one pass of the month pipeline by calling each stage in a fixed order on one shared Run,
 * which carries the settings, files, routed rows and outcome between them. A missing input folder
 * ends the pass before any file is read.
 */
#include "processing/month/process_month.hpp"

#include "processing/month/pipeline_run.hpp"
#include "processing/records/dates.hpp"

namespace dkt {

ProcessOutcome process(const std::string& month_hint, const std::optional<fs::path>& input_dir,
                       const std::vector<fs::path>& input_files, const PipelineDeps& deps,
                       std::ostream& out) {
  using namespace pipeline;
  Run run(deps, out);
  load_settings(run);
  if (!find_candidates(run, month_hint, input_dir, input_files)) return std::move(run.outcome);
  run.today = deps.today ? deps.today() : today_local();
  for (size_t i = 0; i < run.candidates.size(); ++i) load_candidate(run, i);
  // Copies are settled only after every candidate is loaded, because a copy's account is decided
  // against all of this run's rows.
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
