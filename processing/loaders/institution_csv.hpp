// Loaders for the CSV exports of the institutions that detection knows by name. Each reads
// its file, hands rows to the sink in file order (positive = money out) and throws when the
// file cannot be read, the CSV text is rejected or a row's date is unrecognised.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/loaders/loader.hpp"

namespace dkt {

void load_bmo(const fs::path& path, const Sink& sink);
// May append one date-ambiguity entry to `notes` (when given) before the first row.
void load_paypal(const fs::path& path, Json* notes, const Sink& sink);
void load_amazon(const fs::path& path, const Sink& sink);
void load_instacart(const fs::path& path, const Sink& sink);
void load_eqbank_csv(const fs::path& path, const Sink& sink);
void load_capitalone_csv(const fs::path& path, const Sink& sink);
void load_stripe_csv(const fs::path& path, const Sink& sink);
void load_amex_csv(const fs::path& path, const Sink& sink);
void load_wealthsimple_cash_csv(const fs::path& path, const Sink& sink);
void load_chase_csv(const fs::path& path, const Sink& sink);
void load_rbc_csv(const fs::path& path, const Sink& sink);
void load_venmo_csv(const fs::path& path, const Sink& sink);
void load_wise_csv(const fs::path& path, const Sink& sink);

namespace detail {

std::string bmo_account_label_from_filename(const fs::path& path);

struct PaypalDateFormat {
  std::string preferred;  // "%d/%m/%Y" or "%m/%d/%Y"
  bool ambiguous = false;
};
// What the slash dates of a file say of their order, one date cell at a time.
class PaypalDateOrder {
 public:
  void see(const std::string& cell);
  PaypalDateOrder& operator+=(const PaypalDateOrder& other);
  PaypalDateFormat format() const;

 private:
  bool day_first_seen_ = false;
  bool month_first_seen_ = false;
};
PaypalDateFormat detect_paypal_date_format(const std::vector<std::string>& cells);
// "YYYY-MM-DD", "" for an empty cell; unknown shapes throw as parse_date does.
std::string paypal_parse_date(std::string_view cell, std::string_view preferred);

// Amount text such as "1,234.56 USD" into its number and currency code ("" when none).
std::pair<double, std::string> wise_split_currency(std::string_view text);

}  // namespace detail

}  // namespace dkt
