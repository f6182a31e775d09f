/*
 * Builds the dependencies the program runs with by plugging the portal detector, the loaders, the
 * Plaid removal reader, the categoriser and the local date into PipelineDeps, whose row budget
 * keeps its default.
 */
#include "processing/loaders/aggregator_files.hpp"
#include "processing/loaders/detect.hpp"
#include "processing/loaders/generic_csv.hpp"
#include "processing/loaders/generic_pdf.hpp"
#include "processing/month/categorize.hpp"
#include "processing/month/process_month.hpp"

namespace dkt {

PipelineDeps default_pipeline_deps() {
  PipelineDeps deps;
  deps.detect = detect_portal;
  deps.load = load_any;
  deps.removed_ids = plaid_removed_ids;
  deps.generic_csv = load_generic_csv;
  deps.generic_pdf = load_generic_pdf;
  deps.categorize = categorize_unknown_vendors;
  deps.today = today_local;
  return deps;
}

}  // namespace dkt
