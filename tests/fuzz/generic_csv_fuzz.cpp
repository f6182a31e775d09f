// The generic CSV loader on any text.
#include "fuzz_support.hpp"
#include "processing/loaders/generic_csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader gets the whole input as export.csv. Its std::exception throws are ignored, so only
  // crashes and other exceptions fail the run.
  const auto path = dkt::fuzz::input_file("export.csv", dkt::fuzz::as_text(data, size));
  try {
    dkt::load_generic_csv(path, [](dkt::Transaction&& tx) { (void)std::move(tx).to_json(); });
  } catch (const std::exception&) {
  }
  return 0;
}
