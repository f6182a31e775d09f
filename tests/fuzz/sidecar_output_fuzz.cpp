// The runner's reading of a sidecar's standard output, line by line as the runner splits and
// cleans it: progress events, the edits tool's result line, and the month processor's result
// turned into the command's reply, which must always serialise.
#include "fuzz_support.hpp"
#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/sidecar/output.hpp"

using namespace dkt::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = dkt::fuzz::as_text(data, size);
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = dkt::text::sanitize_utf8(raw);
    if (is_progress_line(line)) {
      if (auto payload = parse_progress(line)) (void)to_json(*payload).dump();
    } else {
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
    start = end + 1;
  }
  try {
    (void)last_json_line(kept).dump();
  } catch (const CommandError&) {
  }
  (void)process_reply(month_result_object(kept), kept).dump();
  return 0;
}
