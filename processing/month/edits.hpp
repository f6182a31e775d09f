// The three edits of stored data (delete, recategorise, resolve a reconciliation issue), all
// limited to the latest processed month. Each verb answers an EditResult object, with "notes"
// after its keys when the month keeps rows whose amount it cannot total; a refused month is
// thrown as EditRefused, which the program reports on standard error. A deleted bank-feed row
// is marked in its raw record as the user's deletion (kUserDeleted).
#pragma once

#include <ostream>
#include <string>

#include "processing/errors.hpp"
#include "processing/json/document.hpp"

namespace dkt {

// The month guard's refusal: nothing was read or changed.
class EditRefused : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "EditRefused"; }
};

// Each verb writes the bundle writer's lines to `log` and returns the result object; only the
// month guard throws.
Json cmd_delete(const std::string& month, const std::string& tx_id, std::ostream& log);
Json cmd_recat(const std::string& month, const std::string& tx_id, const std::string& category,
               const std::string& subcategory, bool update_cache, std::ostream& log);
Json cmd_resolve_recon(const std::string& month, long long issue_index, std::ostream& log);

namespace detail {
// Name without ".json" of the last *.json entry of the processed folder, or "".
std::string latest_month();
// Throws EditRefused unless `month` is the latest month, compared as text.
void guard_current_month(const std::string& month);
// Rewrites the bundle, handing over the edited month document already in memory.
void refresh_bundle(const std::string& month, const Json& doc, std::ostream& log);
}  // namespace detail

}  // namespace dkt
