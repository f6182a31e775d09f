// The Plaid and SimpleFIN raw-file loaders; the first byte picks the loader.
#include "fuzz_support.hpp"
#include "processing/loaders/aggregator_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is the selector, so empty input is skipped. An even byte picks Plaid and an odd
  // byte picks SimpleFIN; the remaining bytes become the file body.
  if (size == 0) return 0;
  const bool plaid = data[0] % 2 == 0;
  const auto path = dkt::fuzz::input_file(
      plaid ? "plaid_item1_2024-01-31T120000.json" : "simplefin_bank_2024-01-31T120000.json",
      dkt::fuzz::as_text(data + 1, size - 1));
  // The sink serialises each transaction, so to_json runs on every row a loader emits.
  const dkt::Sink sink = [](dkt::Transaction&& tx) { (void)std::move(tx).to_json(); };
  try {
    if (plaid) {
      dkt::load_plaid_json(path, sink);
    } else {
      dkt::load_simplefin_json(path, sink);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
