// The PDF statement loaders fed the tool's text directly; the first byte picks the loader.
#include "fuzz_support.hpp"
#include "processing/loaders/generic_pdf.hpp"
#include "processing/loaders/pdf_statements.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Loader = void (*)(const std::string&, const dkt::fs::path&, const dkt::Sink&);
  static const Loader loaders[] = {dkt::load_wise_pdf_text, dkt::load_bmo_chequing_pdf_text,
                                   dkt::load_bmo_mastercard_pdf_text, dkt::load_generic_pdf_text};
  // The first byte picks the loader by taking it modulo 4; for example, 5 gives 1, the BMO
  // chequing loader. The remaining bytes are the text. The path is only a name passed along; no
  // file is written for it.
  if (size == 0) return 0;
  const std::string text(dkt::fuzz::as_text(data + 1, size - 1));
  try {
    loaders[data[0] % 4](text, "statement-2024.pdf",
                         [](dkt::Transaction&& tx) { (void)std::move(tx).to_json(); });
  } catch (const std::exception&) {
  }
  return 0;
}
