// Source detection on a text file and the loader it picks. The first byte chooses the file
// name, since some sources are told apart by name.
#include "fuzz_support.hpp"
#include "processing/loaders/detect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const names[] = {"statement.csv",         "export.CSV",
                                      "wealthsimple_cash.csv", "instacart_orders.csv",
                                      "bmo_statement.csv",     "activity.txt"};
  if (size == 0) return 0;
  const char* name = names[data[0] % (sizeof names / sizeof *names)];
  const auto path = dkt::fuzz::input_file(name, dkt::fuzz::as_text(data + 1, size - 1));
  (void)dkt::detect_portal(path);
  dkt::Json notes = dkt::Json::array();
  try {
    dkt::load_any(path, dkt::Json::object(), &notes,
                  [](dkt::Transaction&& tx) { (void)std::move(tx).to_json(); });
  } catch (const std::exception&) {
  }
  return 0;
}
