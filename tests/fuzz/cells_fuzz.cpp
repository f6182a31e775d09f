// The cell parsers every loader uses: amounts, dates and vendor keys.
#include "fuzz_support.hpp"
#include "processing/errors.hpp"
#include "processing/records/account_last4.hpp"
#include "processing/records/amounts.hpp"
#include "processing/records/dates.hpp"
#include "processing/records/transfers.hpp"
#include "processing/records/vendor_keys.hpp"

// The same text goes to every parser. Only parse_date's ValueError is caught, so any other
// exception from any of these parsers ends the run as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = dkt::fuzz::as_text(data, size);
  (void)dkt::parse_amount(text);
  try {
    (void)dkt::parse_date(text);
  } catch (const dkt::ValueError&) {
  }
  (void)dkt::normalize_vendor(text);
  (void)dkt::extract_last4(text);
  (void)dkt::is_inter_portal_transfer(text);
  return 0;
}
