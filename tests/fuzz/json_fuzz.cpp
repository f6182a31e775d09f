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
    // The same read picking members out of each item, and the saved-form check at an item's
    // depth, over texts the reader has checked.
    const auto picked = dkt::parse_json_deferring(text, "transactions", {"id", "notes"});
    if (picked.items != deferred.items || picked.fields.size() != 2 * picked.items.size())
      __builtin_trap();
    for (const auto field : picked.fields)
      if (!field.empty()) (void)dkt::parse_json(field);
    for (const auto item : picked.items) (void)dkt::is_pretty_form(item, 2);
  } catch (const dkt::JSONDecodeError&) {
  }
  return 0;
}
