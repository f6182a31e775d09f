/*
 * Builds the default pipeline dependencies. The generic CSV and PDF loaders and the local date are
 * real, while detect always answers "unknown", load does nothing and categorize returns an empty
 * object.
 */
#include "processing/process_month.hpp"

#include "processing/loaders/generic_csv.hpp"
#include "processing/loaders/generic_pdf.hpp"

namespace dkt {

PipelineDeps default_pipeline_deps() {
  PipelineDeps deps;
  deps.detect = [](const fs::path&) { return std::string("unknown"); };
  deps.load = [](const fs::path&, const Json&, Json*, const Sink&) {};
  deps.generic_csv = load_generic_csv;
  deps.generic_pdf = load_generic_pdf;
  deps.categorize = [](const std::vector<Transaction>&, const Json&) { return Json::object(); };
  deps.today = today_local;
  return deps;
}

}  // namespace dkt
