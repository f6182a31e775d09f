#include "support/bank_history.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "support/feed_rows.hpp"

namespace dkt::test::history {

using nlohmann::json;

namespace {

constexpr int64_t kDay = 86'400;
constexpr const char* kStatementAccount = "prairie-federal-cu-export";

const char* const kVendors[] = {"CORNER CAFE",   "FRESH GROCER",   "CITY PHARMACY", "BOOK NOOK",
                                "METRO TRANSIT", "HARDWARE DEPOT", "GYM CLUB",      "BAKERY",
                                "PARKING LOT",   "CINEMA",         "GAS STATION",   "LUNCH SPOT"};
const char* const kPlaidAccounts[] = {"acc-card", "acc-chq"};
const char* const kSimplefinAccounts[] = {"chq-1111", "sav-2222", "card-a", "card-b"};

const char* feed_name(Feed feed) {
  switch (feed) {
    case Feed::plaid:
      return "plaid";
    case Feed::simplefin:
      return "simplefin";
    case Feed::statement:
      return "statement";
  }
  return "?";
}

json plaid_tx(const Txn& t, const Form& f) {
  return {{"transaction_id", t.id}, {"account_id", t.account},
          {"date", f.date},         {"amount", static_cast<double>(f.cents) / 100.0},
          {"name", f.name},         {"pending", f.pending}};
}

}  // namespace

std::string day_of(int64_t unix_time) {
  using namespace std::chrono;
  const year_month_day d{floor<days>(sys_seconds{seconds{unix_time}})};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string month_of_day(const std::string& date) {
  return date.substr(0, 7);
}

std::string cents_text(int64_t cents) {
  char buf[32];
  const int64_t size = cents < 0 ? -cents : cents;
  std::snprintf(buf, sizeof buf, "%s%" PRId64 ".%02" PRId64, cents < 0 ? "-" : "", size / 100,
                size % 100);
  return buf;
}

std::string row_key(Feed feed, const std::string& account, const std::string& id, const Form& f) {
  return std::string(feed_name(feed)) + " " + account + " " + (id.empty() ? "-" : id) + " " +
         f.date + " " + cents_text(f.cents) + " " + f.name;
}

std::string row_key(const json& stored) {
  const std::string portal = stored["portal"];
  const json& raw = stored["raw"];
  Form f;
  f.date = stored["date"];
  f.cents = std::llround(stored["amount"].get<double>() * 100.0);
  f.name = stored["vendor_raw"];
  if (portal == "plaid")
    return row_key(Feed::plaid, raw.value("plaid_account_id", "?"),
                   raw.value("plaid_transaction_id", "?"), f);
  if (portal == "simplefin")
    return row_key(Feed::simplefin, raw.value("simplefin_account_id", "?"),
                   raw.value("simplefin_transaction_id", "?"), f);
  // A later download whose month held no row of the first one ("<name> (1).csv") keeps the
  // account of its own name; its rows are the statement's all the same.
  std::string account = stored["account"];
  if (account.rfind(std::string(kStatementAccount) + "_(", 0) == 0) account = kStatementAccount;
  return row_key(Feed::statement, account, "", f);
}

Banks::Banks(uint64_t seed) : rng(seed) {
  // Late September 2026, with two weeks the banks knew of before the first sync.
  now = unix_day("2026-09-24") + 9 * 3600 + static_cast<int64_t>(draw(6 * 3600));
  last_moves_ = now - 14 * kDay;
  for (int i = 0; i < 3; ++i) {
    const int64_t at = now - static_cast<int64_t>(draw(14 * kDay));
    add(Feed::plaid, kPlaidAccounts[draw(2)], "p" + std::to_string(next_plaid_id_++),
        new_form(at, true));
    const std::string account = kSimplefinAccounts[draw(4)];
    add(Feed::simplefin, account, std::to_string(++next_simplefin_id_[account]),
        new_form(at, true));
  }
  statement_moves(last_moves_);
  last_moves_ = now;
}

void Banks::note(const std::string& line) {
  log.push_back(day_of(now) + " " + std::to_string((now % kDay) / 3600) + "h: " + line);
}

Form Banks::new_form(int64_t at, bool may_be_pending) {
  Form f;
  f.posted = at;
  f.date = day_of(at);
  f.name = kVendors[draw(std::size(kVendors))];
  f.cents = chance(8) ? -(5'000 + static_cast<int64_t>(draw(100'000)))
                      : 150 + static_cast<int64_t>(draw(9'000));
  f.pending = may_be_pending && f.cents > 0 && chance(30);
  return f;
}

size_t Banks::add(Feed feed, const std::string& account, const std::string& id, Form f) {
  Txn& t = txns.emplace_back();
  t.feed = feed;
  t.account = account;
  t.id = id;
  t.form = f;
  t.forms = {f};
  t.listed = feed != Feed::statement;
  // Most charges post within days; a few holds stay pending for over a month.
  if (f.pending) t.posts_at = f.posted + (chance(15) ? 31 + draw(8) : 1 + draw(4)) * kDay;
  const size_t i = txns.size() - 1;
  if (feed == Feed::plaid) plaid_log_.push_back({Change::added, i, f});
  if (feed != Feed::statement)
    note("adds " + row_key(feed, account, id, f) + (f.pending ? " pending" : ""));
  return i;
}

void Banks::change(size_t i, Form f) {
  Txn& t = txns[i];
  note("changes " + row_key(t.feed, t.account, t.id, t.form) + " to " + f.date + " " +
       cents_text(f.cents) + " " + f.name + (f.pending ? " pending" : ""));
  t.form = f;
  t.forms.push_back(f);
  if (t.feed == Feed::plaid) plaid_log_.push_back({Change::modified, i, f});
}

std::optional<size_t> Banks::pick(const std::function<bool(const Txn&)>& fits) {
  std::vector<size_t> found;
  for (size_t i = 0; i < txns.size(); ++i)
    if (fits(txns[i])) found.push_back(i);
  if (found.empty()) return std::nullopt;
  return found[draw(found.size())];
}

void Banks::pass_time(bool may_stand_still) {
  if (may_stand_still && chance(10)) {
    note("the same second");
    return;
  }
  now += static_cast<int64_t>(1 + draw(3)) * kDay + static_cast<int64_t>(draw(8 * 3600));
}

void Banks::bank_moves() {
  std::lock_guard lock(mutex_);
  const int64_t since = last_moves_;
  for (size_t i = 0; i < txns.size(); ++i)
    if (txns[i].listed && txns[i].form.pending && txns[i].posts_at && txns[i].posts_at <= now)
      post_pending(i);
  plaid_moves();
  simplefin_moves();
  statement_moves(since);
  last_moves_ = now;
}

void Banks::post_pending(size_t i) {
  Form f = txns[i].form;
  f.pending = false;
  f.posted = txns[i].posts_at;
  f.date = day_of(f.posted);
  if (chance(30)) f.cents += 100 + static_cast<int64_t>(draw(400));
  const bool edited = !txns[i].edits.deleted_in.empty() || !txns[i].edits.recat_in.empty();
  const uint64_t way = draw(100);
  txns[i].posts_at = 0;
  if (way < 10) {
    note("drops " + row_key(txns[i].feed, txns[i].account, txns[i].id, txns[i].form));
    txns[i].listed = false;
    if (txns[i].feed == Feed::plaid) plaid_log_.push_back({Change::removed, i, txns[i].form});
  } else if (way < 35 && !edited) {
    // Posted under an id of its own; which pending charge it was, no feed tells.
    const Feed feed = txns[i].feed;
    const std::string account = txns[i].account;
    const std::string id = feed == Feed::plaid ? "p" + std::to_string(next_plaid_id_++)
                                               : std::to_string(++next_simplefin_id_[account]);
    note("posts " + account + "/" + txns[i].id + " as " + id);
    txns[i].listed = false;
    add(feed, account, id, f);
    if (feed == Feed::plaid) plaid_log_.push_back({Change::removed, i, txns[i].form});
  } else {
    change(i, f);
  }
}

void Banks::plaid_moves() {
  const int moves = 1 + static_cast<int>(draw(3));
  for (int m = 0; m < moves; ++m) {
    const uint64_t what = draw(100);
    auto plaid = [](const Txn& t) { return t.feed == Feed::plaid; };
    if (what < 50) {
      const int64_t at = now - static_cast<int64_t>(draw(2 * kDay));
      add(Feed::plaid, kPlaidAccounts[draw(2)], "p" + std::to_string(next_plaid_id_++),
          new_form(at, true));
    } else if (what < 68) {
      auto i = pick([&](const Txn& t) { return plaid(t) && t.listed && !t.form.pending; });
      if (!i) continue;
      Form f = txns[*i].form;
      const uint64_t field = draw(3);
      if (field == 0) {
        f.cents += f.cents > 0 ? 25 + static_cast<int64_t>(draw(500)) : -100;
      } else if (field == 1) {
        f.name = kVendors[draw(std::size(kVendors))];
      } else {
        const int64_t day = unix_day(f.date) + (static_cast<int64_t>(draw(9)) - 4) * kDay;
        f.date = day_of(std::min(day, now));
      }
      change(*i, f);
    } else if (what < 78) {
      // A form sent back: the one before the newest, again.
      auto i = pick([&](const Txn& t) {
        return plaid(t) && t.listed && !t.form.pending && t.forms.size() >= 2 &&
               !t.forms[t.forms.size() - 2].pending;
      });
      if (!i) continue;
      note("sends " + txns[*i].id + "'s earlier form back");
      change(*i, txns[*i].forms[txns[*i].forms.size() - 2]);
    } else if (what < 90) {
      auto i = pick([&](const Txn& t) { return plaid(t) && t.listed; });
      if (!i) continue;
      note("removes " + txns[*i].id);
      txns[*i].listed = false;
      txns[*i].removed = true;
      txns[*i].posts_at = 0;
      plaid_log_.push_back({Change::removed, *i, txns[*i].form});
    } else {
      auto i = pick([&](const Txn& t) { return plaid(t) && t.removed; });
      if (!i) continue;
      Txn& t = txns[*i];
      t.listed = true;
      t.removed = false;
      t.form.pending = false;
      t.forms.push_back(t.form);
      note("adds " + t.id + " again");
      plaid_log_.push_back({Change::added, *i, t.form});
    }
  }
}

void Banks::simplefin_moves() {
  const int rows = 1 + static_cast<int>(draw(3));
  for (int r = 0; r < rows; ++r) {
    // The bridge may learn of a row days after its time.
    const int64_t at = now - static_cast<int64_t>(draw(3 * kDay));
    const std::string account = kSimplefinAccounts[draw(4)];
    add(Feed::simplefin, account, std::to_string(++next_simplefin_id_[account]),
        new_form(at, true));
  }
  if (chance(10)) {
    auto i =
        pick([](const Txn& t) { return t.feed == Feed::simplefin && t.listed && t.form.pending; });
    if (i) {
      note("drops " + row_key(txns[*i].feed, txns[*i].account, txns[*i].id, txns[*i].form));
      txns[*i].listed = false;
      txns[*i].posts_at = 0;
    }
  }
  if (chequing_name == "Chequing" && chance(6)) {
    note("renames the chequing account");
    chequing_name = "Everyday Chequing";
  }
  if (card_org == "Card Co" && chance(5)) {
    note("renames the card bank");
    card_org = "Card Company";
  }
}

void Banks::statement_moves(int64_t since) {
  const int rows = static_cast<int>(draw(3));
  for (int r = 0; r < rows; ++r) {
    Form f = new_form(since + static_cast<int64_t>(draw(std::max<int64_t>(now - since, 1))), false);
    // Two like charges on one day, now and then.
    if (chance(10) && !txns.empty() && txns.back().feed == Feed::statement) f = txns.back().form;
    add(Feed::statement, kStatementAccount, "", f);
  }
}

Banks::PlaidPlan Banks::plan_plaid(bool may_fail) {
  PlaidPlan plan;
  if (may_fail && chance(12)) plan.fail_at_page = 1 + static_cast<int>(draw(2));
  return plan;
}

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
  plaid_pages_ = 0;
  plaid_served_.clear();
  std::string said = "Plaid sync";
  if (plan.fail_at_page) said += ", failing at page " + std::to_string(plan.fail_at_page);
  note(said);
}

void Banks::begin_sync(SimplefinPlan plan) {
  std::lock_guard lock(mutex_);
  simplefin_plan_ = plan;
  simplefin_served_.clear();
  std::string said = "SimpleFIN sync";
  if (plan.fails) said += ", failing";
  if (plan.broken_cards) said += ", the card bank's connection broken";
  if (!plan.left_out_account.empty()) said += ", leaving out account " + plan.left_out_account;
  if (plan.left_out_row != SIZE_MAX)
    said += ", leaving out " + txns[plan.left_out_row].account + "/" + txns[plan.left_out_row].id;
  note(said);
}

void Banks::end_sync(bool ok) {
  std::lock_guard lock(mutex_);
  if (ok) {
    if (!plaid_served_.empty()) plaid_synced_to_ = plaid_served_to_;
    for (const Change& c : plaid_served_) {
      if (c.kind == Change::removed) continue;
      txns[c.txn].sent_months.insert(month_of_day(c.form.date));
      txns[c.txn].last_sent = c.form;
    }
    for (size_t i : simplefin_served_) {
      txns[i].sent_months.insert(month_of_day(txns[i].form.date));
      txns[i].last_sent = txns[i].form;
    }
  }
  plaid_served_.clear();
  simplefin_served_.clear();
}

bool Banks::plaid_caught_up() const {
  std::lock_guard lock(mutex_);
  return plaid_synced_to_ == plaid_log_.size();
}

dkt::test::BankMock::Answer Banks::plaid_sync_page(const json& call) {
  std::lock_guard lock(mutex_);
  ++plaid_pages_;
  if (plaid_pages_ == plaid_plan_.fail_at_page)
    return {400, R"({"error_code": "INTERNAL_SERVER_ERROR", "error_message": "try again"})"};
  size_t at = call.contains("cursor") ? std::stoul(call["cursor"].get<std::string>().substr(1)) : 0;
  const size_t page_size = 1 + draw(4);
  json added = json::array(), modified = json::array(), removed = json::array();
  size_t served = 0;
  std::set<size_t> removed_here;
  while (at < plaid_log_.size() && served < page_size) {
    const Change& c = plaid_log_[at];
    // A page lists its removals after its other changes: an id taken away and added again
    // comes on a later page.
    if (c.kind == Change::added && removed_here.contains(c.txn)) break;
    if (c.kind == Change::added) added.push_back(plaid_tx(txns[c.txn], c.form));
    if (c.kind == Change::modified) modified.push_back(plaid_tx(txns[c.txn], c.form));
    if (c.kind == Change::removed) {
      removed.push_back({{"transaction_id", txns[c.txn].id}});
      removed_here.insert(c.txn);
    }
    plaid_served_.push_back(c);
    ++at;
    ++served;
  }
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
  auto number_after = [&](const std::string& key) -> int64_t {
    const size_t at = target.find(key + "=");
    return at == std::string::npos ? 0 : std::stoll(target.substr(at + key.size() + 1));
  };
  const int64_t start = number_after("start-date"), end = number_after("end-date");
  json accounts = json::array();
  for (const char* id : kSimplefinAccounts) {
    const std::string account = id;
    if (account == simplefin_plan_.left_out_account) continue;
    const bool cards = account.starts_with("card-");
    json rows = json::array();
    for (size_t i = 0; i < txns.size(); ++i) {
      const Txn& t = txns[i];
      if (t.feed != Feed::simplefin || t.account != account || !t.listed) continue;
      if (t.form.posted < start || t.form.posted > end || i == simplefin_plan_.left_out_row)
        continue;
      // A connection that needs attention lists its accounts without their rows.
      if (cards && simplefin_plan_.broken_cards) continue;
      rows.push_back({{"id", t.id},
                      {"posted", t.form.posted},
                      {"amount", cents_text(-t.form.cents)},
                      {"description", t.form.name},
                      {"pending", t.form.pending}});
      simplefin_served_.push_back(i);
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
    if (t.feed == Feed::statement && month_of_day(t.form.date) == month && t.form.date <= today)
      rows.push_back(i);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [&](size_t a, size_t b) { return txns[a].form.date < txns[b].form.date; });
  std::string text = "Prairie Federal CU\nMember 20417\n\nPosted Date,Payee,Amount\n";
  for (size_t i : rows) {
    Txn& t = txns[i];
    t.listed = true;
    t.sent_months.insert(month);
    t.last_sent = t.form;
    text += t.form.date.substr(5, 2) + "/" + t.form.date.substr(8, 2) + "/" +
            t.form.date.substr(0, 4) + "," + t.form.name + "," + cents_text(-t.form.cents) + "\n";
  }
  // A browser names the second download of a file "<name> (1)".
  const int n = downloads_of_month[month]++;
  std::string name = kStatementAccount;
  if (n > 0) name += " (" + std::to_string(n) + ")";
  note("downloads the " + month + " statement as " + name + ".csv, " + std::to_string(rows.size()) +
       " rows");
  return {name + ".csv", text};
}

Banks::Expected Banks::expected(bool with_edits) const {
  Expected e;
  for (const Txn& t : txns) {
    if (!t.listed || (with_edits && !t.edits.deleted_in.empty())) continue;
    const std::string month = month_of_day(t.form.date);
    e.live[month].insert(row_key(t.feed, t.account, t.id, t.form));
    auto& [income, expense] = e.totals[month];
    (t.form.cents < 0 ? income : expense) += t.form.cents < 0 ? -t.form.cents : t.form.cents;
  }
  return e;
}

std::string Banks::about(const std::string& key, bool with_edits) const {
  for (const Txn& t : txns) {
    const std::string now_key = row_key(t.feed, t.account, t.id, t.form);
    bool one_of_its_forms = false;
    for (const Form& f : t.forms) one_of_its_forms |= row_key(t.feed, t.account, t.id, f) == key;
    if (!one_of_its_forms) continue;
    if (!t.listed)
      return t.feed == Feed::statement ? "in no statement the user downloaded"
                                       : "the bank no longer lists it";
    if (key != now_key) return "an earlier form; the bank now lists " + now_key;
    if (with_edits && !t.edits.deleted_in.empty())
      return "the user deleted it in " + t.edits.deleted_in;
    return "listed";
  }
  return "no bank ever listed it";
}

}  // namespace dkt::test::history
