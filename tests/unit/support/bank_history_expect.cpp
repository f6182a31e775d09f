// What the user set and where it stands, a careful reading of each SimpleFIN fetch, and what
// the months should show at the end.
#include <algorithm>

#include "support/bank_history.hpp"
#include "support/feed_rows.hpp"

namespace dkt::test::history {

namespace {
constexpr int64_t kDay = 86'400;
}

// `std::max` compares the order first, so the word set last wins whatever its month. For example,
// Oct {3,"Food"} and Nov {5,"Travel"} give {5,"Travel"}; forgetting Nov leaves {3,"Food"}. With no
// words the result is {0,""}.
std::pair<int, std::string> Edit::standing() const {
  std::pair<int, std::string> newest{0, ""};
  for (const auto& [month, word] : by_month) newest = std::max(newest, word);
  return newest;
}

std::string Edit::value() const {
  return standing().second;
}

void Edit::carry_to(const std::string& month) {
  // Copies the word together with its original order, so a carried word never outranks a later
  // one. Nothing is carried when no word stands.
  if (set()) by_month[month] = standing();
}

void Edits::take_over(const Edits& from) {
  // A whole field is copied only when it holds no month at all, so anything already set on this
  // transaction is kept.
  for (int f = 0; f < 3; ++f)
    if (fields[f].by_month.empty()) fields[f] = from.fields[f];
}

void Edits::carry_to(const std::string& month) {
  for (Edit& e : fields) e.carry_to(month);
}

void Edits::forget_month(const std::string& month) {
  for (Edit& e : fields) e.by_month.erase(month);
}

void Banks::user_sets(size_t txn, Edits::Field field, const std::string& month,
                      const std::string& value) {
  // The counter rises with each call, so a later setting outranks an earlier one whatever month it
  // was set in.
  txns[txn].edits[field].by_month[month] = {++edits_made_, value};
}

void Banks::user_deletes_month(const std::string& month) {
  for (Txn& t : txns) {
    bool here = false;
    for (const Edit& e : t.edits.fields) here |= e.by_month.contains(month);
    // A transaction with forms in several months may keep its word in another month after this one
    // is deleted.
    if (here && t.sent_months.size() > 1)
      note("  " + month + " holds edits of " + t.id + ", which has forms in other months");
    t.edits.forget_month(month);
  }
}

// The fetch's rows are sent; a pending row it no longer lists, though it read the account
// whole and asked for the days the posted form may carry, is gone, and the one new posted row
// the user would take for it takes over what the user set on it.
void Banks::read_fetch(const Fetch& fetch) {
  // `fresh` holds the served rows never sent before. It must be built before the sending loop
  // below sets `last_sent` on them.
  std::set<size_t> listed, fresh;
  for (const auto& [i, form] : fetch.served) {
    listed.insert(i);
    if (!txns[i].last_sent) fresh.insert(i);
  }
  std::vector<size_t> vanished;
  for (size_t i = 0; i < txns.size() && fetch.complete; ++i) {
    const Txn& p = txns[i];
    if (p.feed != Feed::simplefin || !p.last_sent || !p.last_sent->pending || p.gone) continue;
    if (listed.contains(i) || !fetch.accounts.contains(p.account)) continue;
    const int64_t day = unix_day(p.last_sent->date);
    // The fetch must start at least 7 days before the pending date and end at least a day after
    // it. For a pending row dated day D, the fetch needs start ≤ D − 7 days and end ≥ D + 1 day.
    if (fetch.start <= day - kPostedUpToDaysBefore * kDay && fetch.end >= day + kDay)
      vanished.push_back(i);
    else if (!txns[i].listed)
      note("the fetch did not ask for the days of " + p.account + "/" + p.id);
  }
  for (size_t i : vanished) {
    txns[i].gone = true;
    note("the fetch no longer lists " + txns[i].account + "/" + txns[i].id + " pending");
  }
  // Sending comes before the matching below, which reads the fresh rows' `last_sent`. A row listed
  // again is no longer gone.
  for (const auto& [i, form] : fetch.served) {
    txns[i].gone = false;
    sent(i, form);
  }
  auto posted_form_of = [&](size_t p, size_t s) {
    const Form& pending = *txns[p].last_sent;
    const Form& posted = *txns[s].last_sent;
    const int64_t apart = unix_day(posted.date) - unix_day(pending.date);
    // A candidate must be in the same account, posted, with the same name, and cost from 100% to
    // 130% of the pending amount, dated within 7 days either way. A 2000-cent pending charge
    // matches a posted row of 2000 to 2600 cents.
    return txns[s].account == txns[p].account && !posted.pending && posted.name == pending.name &&
           posted.cents >= pending.cents &&
           posted.cents * 100 <= pending.cents * (100 + kTipPercent) &&
           std::abs(apart) <= kFewDays * kDay;
  };
  auto only_posted_form_of = [&](size_t p) -> std::optional<size_t> {
    std::optional<size_t> found;
    for (size_t s : fresh) {
      if (!posted_form_of(p, s)) continue;
      // Two matching fresh rows make the match unclear, so none is taken.
      if (found) return std::nullopt;
      found = s;
    }
    return found;
  };
  for (size_t p : vanished) {
    const std::optional<size_t> found = only_posted_form_of(p);
    if (!found) continue;
    // When two gone pending rows have the same single candidate, neither is linked to it.
    const bool shared = std::any_of(vanished.begin(), vanished.end(), [&](size_t q) {
      return q != p && only_posted_form_of(q) == found;
    });
    if (shared) continue;
    Txn& s = txns[*found];
    note("  which the user takes to have posted as " + s.account + "/" + s.id);
    s.edits.take_over(txns[p].edits);
    // The taken-over words are carried into the posted form's month, where its document holds
    // them.
    s.edits.carry_to(month_of_day(s.last_sent->date));
  }
}

std::optional<Form> Banks::shown(const Txn& t) const {
  // SimpleFIN: what the fetches told, gone only where one asked for its days.
  if (t.feed == Feed::simplefin) {
    // A SimpleFIN row the program was never sent, or one a fetch showed as gone, shows nothing.
    if (!t.last_sent || t.gone) return std::nullopt;
    return t.last_sent;
  }
  if (!t.listed) return std::nullopt;
  return t.form;
}

Banks::Expected Banks::expected(bool with_edits) const {
  Expected e;
  for (const Txn& t : txns) {
    const std::optional<Form> f = shown(t);
    // With edits, rows the user deleted drop out of the expectation.
    if (!f || (with_edits && t.edits[Edits::deleted].set())) continue;
    const std::string month = month_of_day(f->date);
    e.live[month].insert(row_key(t.feed, t.account, t.id, *f));
    auto& [income, expense] = e.totals[month];
    (f->cents < 0 ? income : expense) += f->cents < 0 ? -f->cents : f->cents;
  }
  return e;
}

std::map<std::string, std::multiset<std::string>> Banks::reconciliation() const {
  std::map<std::pair<std::string, int64_t>, std::pair<int, std::set<std::string>>> groups;
  for (const Txn& t : txns) {
    const std::optional<Form> f = shown(t);
    // Only shown money-out rows are grouped, and deleted rows count too, since `shown` ignores
    // edits.
    if (!f || f->cents <= 0) continue;
    auto& [count, portals] = groups[{f->date, f->cents}];
    ++count;
    portals.insert(t.feed == Feed::plaid       ? "plaid"
                   : t.feed == Feed::simplefin ? "simplefin"
                                               : "generic");
  }
  std::map<std::string, std::multiset<std::string>> issues;
  for (const auto& [day, group] : groups) {
    // A group counts only with at least two rows from at least two feeds. A statement row with a
    // Plaid row on the same day and amount gives "<date> 12.05 generic,plaid", with the feeds in
    // alphabetical order.
    if (group.first < 2 || group.second.size() < 2) continue;
    std::string portals;
    for (const auto& p : group.second) portals += (portals.empty() ? "" : ",") + p;
    issues[month_of_day(day.first)].insert(day.first + " " + cents_text(day.second) + " " +
                                           portals);
  }
  return issues;
}

std::string Banks::about(const std::string& key, bool with_edits) const {
  for (const Txn& t : txns) {
    bool one_of_its_forms = false;
    // The first transaction with any form matching the key decides the answer, its earlier forms
    // included.
    for (const Form& f : t.forms) one_of_its_forms |= row_key(t.feed, t.account, t.id, f) == key;
    if (!one_of_its_forms) continue;
    const std::optional<Form> f = shown(t);
    if (!f) {
      if (t.feed == Feed::statement) return "in no statement the user downloaded";
      if (t.gone) return "a fetch that asked for its days no longer listed it";
      return t.last_sent || t.feed == Feed::plaid ? "the bank no longer lists it"
                                                  : "no fetch listed it";
    }
    const std::string now_key = row_key(t.feed, t.account, t.id, *f);
    if (key != now_key) return "an earlier form; the program was sent " + now_key;
    if (with_edits && t.edits[Edits::deleted].set()) {
      const auto& months = t.edits[Edits::deleted].by_month;
      // This names the alphabetically first month that still holds the deleted word.
      return "the user deleted it in " + months.begin()->first;
    }
    return "listed";
  }
  return "no bank ever listed it";
}

}  // namespace dkt::test::history
