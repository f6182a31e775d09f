// Our strict JSON reader: whole documents, the month reader's deferred transaction list, and
// picking members out of a checked text.
#include "fuzz_support.hpp"
#include "processing/errors.hpp"
#include "processing/json/parse.hpp"
#include "processing/json/pretty.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = dkt::fuzz::as_text(data, size);
  try {
    const auto doc = dkt::parse_json(text);
    std::string out;
    dkt::append_pretty(out, doc);
    (void)dkt::parse_json_members(text, {"month", "transactions"});
    const auto deferred = dkt::parse_json_deferring(text, "transactions");
    for (const auto item : deferred.items) (void)dkt::parse_json(item);
  } catch (const dkt::JSONDecodeError&) {
  }
  return 0;
}
