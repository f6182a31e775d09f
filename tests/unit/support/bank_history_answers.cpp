// What the stand-ins of the banks answer a history's syncs, and what counts as sent by them.
#include <algorithm>

#include "support/bank_history.hpp"

namespace dkt::test::history {

using nlohmann::json;

// The fault is drawn only when `may_fail` holds, with a 12% chance; `draw(2)` gives 0 or 1, so the
// failing page is 1 or 2, and 0 means no page fails, because `plaid_sync_page` counts pages from
// 1.
Banks::PlaidPlan Banks::plan_plaid(bool may_fail) {
  PlaidPlan plan;
  if (may_fail && chance(12)) plan.fail_at_page = 1 + static_cast<int>(draw(2));
  return plan;
}

// Each fault is drawn on its own, so one sync may combine several of them. `draw(4)` picks one of
// the four SimpleFIN accounts, and `left_out_row` stays SIZE_MAX when `pick` finds no listed
// SimpleFIN row.
Banks::SimplefinPlan Banks::plan_simplefin(bool may_fail) {
  SimplefinPlan plan;
  if (!may_fail) return plan;
  plan.fails = chance(6);
  plan.broken_cards = chance(10);
  if (chance(10)) plan.left_out_account = kSimplefinAccounts[draw(4)];
  if (chance(25)) {
    auto i = pick([](const Txn& t) { return t.feed == Feed::simplefin && t.listed; });
    if (i) plan.left_out_row = *i;
  }
  return plan;
}

void Banks::begin_sync(PlaidPlan plan) {
  std::lock_guard lock(mutex_);
  plaid_plan_ = plan;
  // The page count restarts so that `fail_at_page` counts this sync's pages only, and the served
  // list restarts so that `end_sync` commits only what this sync served.
  plaid_pages_ = 0;
  plaid_served_.clear();
  std::string said = "Plaid sync";
  if (plan.fail_at_page) said += ", failing at page " + std::to_string(plan.fail_at_page);
  note(said);
}

void Banks::begin_sync(SimplefinPlan plan) {
  std::lock_guard lock(mutex_);
  simplefin_plan_ = plan;
  // A fetch left from an earlier sync must not be taken for this one's.
  fetch_.reset();
  std::string said = "SimpleFIN sync";
  if (plan.fails) said += ", failing";
  if (plan.broken_cards) said += ", the card bank's connection broken";
  if (!plan.left_out_account.empty()) said += ", leaving out account " + plan.left_out_account;
  if (plan.left_out_row != SIZE_MAX)
    said += ", leaving out " + txns[plan.left_out_row].account + "/" + txns[plan.left_out_row].id;
  note(said);
}

// A Plaid sync that ended well moves the committed cursor to the last page served and counts its
// added and modified changes as sent; removals send nothing. A failed sync commits nothing, so the
// next one starts again from `plaid_synced_to_`.
void Banks::end_sync(bool ok, bool files_written) {
  std::lock_guard lock(mutex_);
  if (ok) {
    // A sync that served no change leaves the committed cursor where it was.
    if (!plaid_served_.empty()) plaid_synced_to_ = plaid_served_to_;
    for (const Change& c : plaid_served_) {
      if (c.kind == Change::removed) continue;
      Txn& t = txns[c.txn];
      // The posted form takes over what the user set on the pending one it names.
      if (t.posted_for) t.edits.take_over(txns[*t.posted_for].edits);
      sent(c.txn, c.form);
    }
  }
  // A failed sync that wrote no files drops its fetch. One that did write them keeps the fetch
  // queued, so the next good sync reads it before its own, oldest first.
  if (fetch_ && (ok || files_written)) unread_fetches_.push_back(*fetch_);
  if (ok) {
    for (const Fetch& f : unread_fetches_) read_fetch(f);
    unread_fetches_.clear();
  }
  plaid_served_.clear();
  fetch_.reset();
}

// Records the form's month and the form itself, and carries any standing edit into that month,
// since the month's document now holds this transaction.
void Banks::sent(size_t i, const Form& f) {
  Txn& t = txns[i];
  t.sent_months.insert(month_of_day(f.date));
  t.last_sent = f;
  t.edits.carry_to(month_of_day(f.date));
}

bool Banks::plaid_caught_up() const {
  std::lock_guard lock(mutex_);
  // Caught up means the last good sync reached the end of the change log.
  return plaid_synced_to_ == plaid_log_.size();
}

dkt::test::BankMock::Answer Banks::plaid_sync_page(const json& call) {
  std::lock_guard lock(mutex_);
  ++plaid_pages_;
  // The counter was just incremented, so it is at least 1 and a `fail_at_page` of 0 never matches.
  // The failing page serves nothing.
  if (plaid_pages_ == plaid_plan_.fail_at_page)
    return {400, R"({"error_code": "INTERNAL_SERVER_ERROR", "error_message": "try again"})"};
  // The cursor is "c" followed by a log index, so "c7" resumes at change 7; a call without a
  // cursor starts from the beginning.
  size_t at = call.contains("cursor") ? std::stoul(call["cursor"].get<std::string>().substr(1)) : 0;
  // Each page holds 1 to 4 changes, drawn anew, so the number of pages varies from run to run.
  const size_t page_size = 1 + draw(4);
  json added = json::array(), modified = json::array(), removed = json::array();
  auto plaid_tx = [&](const Change& c) {
    const Txn& t = txns[c.txn];
    // The amount is in dollars with money out positive, so 1205 cents is sent as 12.05.
    json tx = {{"transaction_id", t.id}, {"account_id", c.account},
               {"date", c.form.date},    {"amount", static_cast<double>(c.form.cents) / 100.0},
               {"name", c.form.name},    {"pending", c.form.pending}};
    // Only the posted form of a charge that replaced a pending one names that pending id.
    if (t.posted_for && !c.form.pending) tx["pending_transaction_id"] = txns[*t.posted_for].id;
    return tx;
  };
  size_t served = 0;
  std::set<size_t> removed_here;
  while (at < plaid_log_.size() && served < page_size) {
    const Change& c = plaid_log_[at];
    // A page lists its removals after its other changes: an id taken away and added again
    // comes on a later page.
    if (c.kind == Change::added && removed_here.contains(c.txn)) break;
    if (c.kind == Change::added) added.push_back(plaid_tx(c));
    if (c.kind == Change::modified) modified.push_back(plaid_tx(c));
    if (c.kind == Change::removed) {
      removed.push_back({{"transaction_id", txns[c.txn].id}});
      removed_here.insert(c.txn);
    }
    plaid_served_.push_back(c);
    ++at;
    ++served;
  }
  // Only the cursor of the last page served is kept; `end_sync` commits it.
  plaid_served_to_ = at;
  const bool more = at < plaid_log_.size();
  json page = {{"added", added},
               {"modified", modified},
               {"removed", removed},
               {"next_cursor", "c" + std::to_string(at)},
               {"has_more", more}};
  return {200, page.dump()};
}

dkt::test::BankMock::Answer Banks::simplefin_accounts(const std::string& target) {
  std::lock_guard lock(mutex_);
  if (simplefin_plan_.fails) return {500, "the bridge is down"};
  // Reads the number after "key=" in the query; `stoll` stops at the next "&". For
  // "start-date=100&end-date=200" it gives 100 and 200, and a missing key gives 0.
  auto number_after = [&](const std::string& key) -> int64_t {
    const size_t at = target.find(key + "=");
    return at == std::string::npos ? 0 : std::stoll(target.substr(at + key.size() + 1));
  };
  Fetch fetch;
  fetch.start = number_after("start-date");
  fetch.end = number_after("end-date");
  fetch.complete = !simplefin_plan_.broken_cards;
  json accounts = json::array();
  for (const char* id : kSimplefinAccounts) {
    const std::string account = id;
    if (account == simplefin_plan_.left_out_account) continue;
    const bool cards = account.starts_with("card-");
    // A connection that needs attention lists its accounts without their rows.
    const bool broken = cards && simplefin_plan_.broken_cards;
    if (!broken) fetch.accounts.insert(account);
    json rows = json::array();
    for (size_t i = 0; i < txns.size() && !broken; ++i) {
      const Txn& t = txns[i];
      if (t.feed != Feed::simplefin || t.account != account || !t.listed) continue;
      // The posted time must lie within the asked range, both ends included.
      if (t.form.posted < fetch.start || t.form.posted > fetch.end ||
          i == simplefin_plan_.left_out_row)
        continue;
      rows.push_back({{"id", t.id},
                      {"posted", t.form.posted},
                      {"amount", cents_text(-t.form.cents)},
                      {"description", t.form.name},
                      {"pending", t.form.pending}});
      // Records the form as served at this moment, so later bank moves don't change what this
      // fetch counts as sent.
      fetch.served.emplace_back(i, t.form);
    }
    json org =
        cards ? json{{"name", card_org}} : json{{"domain", "bank.example"}, {"name", "Maple Bank"}};
    const std::string name = account == "chq-1111"   ? chequing_name
                             : account == "sav-2222" ? "Savings"
                                                     : "Visa";
    accounts.push_back({{"id", account},
                        {"name", name},
                        {"currency", cards ? "" : "CAD"},
                        {"balance", "0.00"},
                        {"org", org},
                        {"transactions", rows}});
  }
  // A second call in the same sync replaces the first fetch; only the last one is read.
  fetch_ = std::move(fetch);
  json errors = json::array();
  if (simplefin_plan_.broken_cards) errors.push_back(card_org + " needs attention");
  return {200, json{{"errors", errors}, {"accounts", accounts}}.dump()};
}

std::pair<std::string, std::string> Banks::download_statement(const std::string& month) {
  std::lock_guard lock(mutex_);
  const std::string today = day_of(now);
  std::vector<size_t> rows;
  for (size_t i = 0; i < txns.size(); ++i) {
    const Txn& t = txns[i];
    // Dates are YYYY-MM-DD, so comparing the strings compares days, and rows dated after today are
    // left out.
    if (t.feed == Feed::statement && t.account == kStatementAccount &&
        month_of_day(t.form.date) == month && t.form.date <= today)
      rows.push_back(i);
  }
  return statement_file(kStatementAccount, month, rows, "Prairie Federal CU\nMember 20417\n");
}

// Groups the listed posted charges of the first Plaid account in `month` by their export row key.
// For each key it reuses the export rows already made and adds rows until there are as many as the
// feed lists, so repeated exports give the same rows.
std::pair<std::string, std::string> Banks::download_card_export(const std::string& month) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::vector<Form>> listed;
  for (const Txn& t : txns)
    if (t.feed == Feed::plaid && t.account == kPlaidAccounts[0] && t.listed && !t.form.pending &&
        month_of_day(t.form.date) == month)
      listed[row_key(Feed::statement, kCardExport, "", t.form)].push_back(t.form);
  std::vector<size_t> rows;
  for (const auto& [key, forms] : listed) {
    std::vector<size_t> known;
    for (size_t i = 0; i < txns.size(); ++i)
      if (txns[i].feed == Feed::statement &&
          row_key(Feed::statement, txns[i].account, "", txns[i].form) == key)
        known.push_back(i);
    // For example, two equal charges on one day need two rows. The first export adds both, and a
    // later export listing one charge takes the first of them.
    while (known.size() < forms.size())
      known.push_back(add(Feed::statement, kCardExport, "", forms[0]));
    rows.insert(rows.end(), known.begin(), known.begin() + static_cast<long>(forms.size()));
  }
  return statement_file(kCardExport, month, rows, "First Bank Card Services\n");
}

std::pair<std::string, std::string> Banks::statement_file(const std::string& account,
                                                          const std::string& month,
                                                          const std::vector<size_t>& picked,
                                                          std::string text) {
  std::vector<size_t> rows = picked;
  // The stable sort orders by date and keeps the order of `txns` among rows of the same day.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](size_t a, size_t b) { return txns[a].form.date < txns[b].form.date; });
  text += "\nPosted Date,Payee,Amount\n";
  for (size_t i : rows) {
    Txn& t = txns[i];
    t.listed = true;
    sent(i, t.form);
    // YYYY-MM-DD becomes MM/DD/YYYY, so 2026-10-02 is written 10/02/2026, and the amount's sign is
    // flipped as in the SimpleFIN rows.
    text += t.form.date.substr(5, 2) + "/" + t.form.date.substr(8, 2) + "/" +
            t.form.date.substr(0, 4) + "," + t.form.name + "," + cents_text(-t.form.cents) + "\n";
  }
  // A browser names the second download of a file "<name> (1)".
  const int n = downloads_of_month[account + month]++;
  std::string name = account;
  if (n > 0) name += " (" + std::to_string(n) + ")";
  note("downloads the " + month + " statement as " + name + ".csv, " + std::to_string(rows.size()) +
       " rows");
  return {name + ".csv", text};
}

}  // namespace dkt::test::history
