#include "processing/loaders/detect.hpp"
#include "processing/process_month.hpp"

namespace dkt {

PipelineDeps default_pipeline_deps() {
  PipelineDeps deps;
  deps.detect = detect_portal;
  deps.load = load_any;
  deps.categorize = [](const std::vector<Transaction>&, const Json&) { return Json::object(); };
  deps.today = today_local;
  return deps;
}

}  // namespace dkt
