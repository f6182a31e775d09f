// The start-up reading of config.json; a usable record must write back to a text that reads
// as the same record.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "src/commands/reply.hpp"
#include "src/config/config_file.hpp"

using namespace dkt::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto config = parse_config_text(dkt::fuzz::as_text(data, size));
  if (!config) return 0;
  std::string text;
  try {
    text = config_file_text(*config);
  } catch (const CommandError&) {
    return 0;  // a folder that is not UTF-8 is refused, not written
  }
  if (parse_config_text(text) != config) std::abort();
  return 0;
}
