#include "processing/categorize.hpp"
#include "processing/loaders/detect.hpp"
#include "processing/process_month.hpp"

namespace dkt {

PipelineDeps default_pipeline_deps() {
  PipelineDeps deps;
  deps.detect = detect_portal;
  deps.load = load_any;
  deps.categorize = categorize_unknown_vendors;
  deps.today = today_local;
  return deps;
}

}  // namespace dkt
