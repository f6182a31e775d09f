#include <cmath>
#include <cstdlib>

#include "processing/feeds/pending.hpp"
#include "processing/feeds/settling.hpp"

namespace dkt {

namespace feed {

bool posted_amount_fits(double pending, double posted) {
  const auto cents = [](double amount) { return std::llround(amount * 100); };
  const long long was = cents(pending), is = cents(posted);
  if (was <= 0) return is == was;
  return is >= was && is * 10 <= was * 13;
}

}  // namespace feed

using namespace feed;

// The posted row of `fetch` a careful user takes for the pending row: of its account and
// vendor, an amount that fits, dated at most the days a posted form may lie from the pending
// day, and listed by no earlier fetch. None when no row or more than one fits.
const FeedVersions::SimplefinRow* FeedVersions::Settling::posted_form_in(
    size_t fetch, const SimplefinRow& pending) const {
  const std::optional<int64_t> day = day_start(pending.date);
  if (!day || pending.vendor.empty()) return nullptr;
  constexpr int64_t kDays = kPostedDaysBefore * int64_t{86'400};
  const SimplefinRow* found = nullptr;
  for (const SimplefinRow& row : fetches_[fetch].posted) {
    if (row.account != pending.account || row.vendor != pending.vendor ||
        row.transaction == pending.transaction || !posted_amount_fits(pending.amount, row.amount))
      continue;
    const std::optional<int64_t> at = day_start(row.date);
    if (!at || std::llabs(*at - *day) > kDays) continue;
    const std::string listed = row.account + "\n" + row.transaction;
    bool seen_before = false;
    for (size_t k = 0; k < fetch && !seen_before; ++k)
      seen_before = fetches_[k].listed.contains(listed);
    if (seen_before) continue;
    if (found) return nullptr;
    found = &row;
  }
  return found;
}

// The pending row `key` names that `silent` set out hands what the user set on it to the one
// posted row the fetch lists for it.
void FeedVersions::Settling::find_posted_form(const Fetch& silent, const Version& pending,
                                              const std::string& key) {
  const SimplefinRow* row = simplefin_row(pending.row);
  if (!row && pending.stored && !pending.stored->labels_only())
    row = pending.stored->simplefin.get();
  if (!row) return;
  const SimplefinRow* posted = posted_form_in(&silent - fetches_.data(), *row);
  if (!posted) return;
  const std::string& posted_key =
      posted_keys_.emplace_back(account_key(posted->transaction, posted->account));
  auto [at, added] = posted_forms_.try_emplace(posted_key, &key);
  // A posted row two pending rows could be taken for takes neither's edits.
  if (!added && at->second && *at->second != key) at->second = nullptr;
  pending_forms_.try_emplace(key);
  note_pending_form(key);
}

}  // namespace dkt
