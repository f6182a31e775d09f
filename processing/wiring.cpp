#include "processing/categorize.hpp"
#include "processing/process_month.hpp"

namespace dkt {

PipelineDeps default_pipeline_deps() {
  PipelineDeps deps;
  deps.detect = [](const fs::path&) { return std::string("unknown"); };
  deps.load = [](const fs::path&, const Json&, Json*, const Sink&) {};
  deps.categorize = categorize_unknown_vendors;
  deps.today = today_local;
  return deps;
}

}  // namespace dkt
