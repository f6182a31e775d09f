/*
 * Simulates the history of bank feeds for tests: Banks keeps every transaction it has made in
 * txns, and each later form a row takes is appended to that row's forms. Each call to bank_moves
 * applies the changes a feed would show since the previous call: pending charges post, Plaid and
 * SimpleFIN rows appear, change or vanish, and statement rows are added. Plaid changes also go to
 * plaid_log_ as added, modified or removed entries by txns index, and log gets one dated line per
 * event. row_key gives a transaction and its stored JSON form the same text, so tests can match
 * the two.
 */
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

const char* const kVendors[] = {"CORNER CAFE",   "FRESH GROCER",   "CITY PHARMACY", "BOOK NOOK",
                                "METRO TRANSIT", "HARDWARE DEPOT", "GYM CLUB",      "BAKERY",
                                "PARKING LOT",   "CINEMA",         "GAS STATION",   "LUNCH SPOT"};
const char* feed_name(Feed feed) {
  switch (feed) {
    case Feed::plaid:
      return "plaid";
    case Feed::simplefin:
      return "simplefin";
    case Feed::statement:
      return "statement";
  }
  // Reached only for a value outside the three enumerators, so the function never falls off its
  // end.
  return "?";
}

}  // namespace

std::string day_of(int64_t unix_time) {
  using namespace std::chrono;
  // floor rounds toward earlier days, so a time before the epoch still falls on its own calendar
  // day; 86'399 gives "1970-01-01" and 86'400 gives "1970-01-02".
  const year_month_day d{floor<days>(sys_seconds{seconds{unix_time}})};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string month_of_day(const std::string& date) {
  // Takes the year and month of an ISO day, so "2024-03-04" gives "2024-03".
  return date.substr(0, 7);
}

std::string cents_text(int64_t cents) {
  char buf[32];
  // The sign is printed apart from the magnitude; otherwise -5 cents would print as "0.05",
  // because -5 / 100 is 0. Tracing -1205: size is 1205, so the text is "-12.05".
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
  // llround absorbs the binary error of the stored double; 12.25 * 100.0 rounds to 1225 cents, the
  // same cents_text the generated Form prints.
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
  // An account that starts with the statement account plus "_(" is folded back to it, so its rows
  // key the same as the statement's.
  if (account.rfind(std::string(kStatementAccount) + "_(", 0) == 0) account = kStatementAccount;
  return row_key(Feed::statement, account, "", f);
}

Banks::Banks(uint64_t seed, const std::string& first_day) : rng(seed) {
  // With two weeks the banks knew of before the first sync.
  now = unix_day(first_day) + 9 * 3600 + static_cast<int64_t>(draw(6 * 3600));
  // Setting last_moves_ two weeks back makes statement_moves spread its rows over those fourteen
  // days; resetting it to now afterwards starts the next bank_moves from the first sync.
  last_moves_ = now - 14 * kDay;
  for (int i = 0; i < 3; ++i) {
    const int64_t at = now - static_cast<int64_t>(draw(14 * kDay));
    const std::string card = kPlaidAccounts[draw(2)];
    // The Plaid row and the SimpleFIN row of each round share the same instant `at`.
    add(Feed::plaid, card, new_id(Feed::plaid, card), new_form(at, true));
    const std::string account = kSimplefinAccounts[draw(4)];
    add(Feed::simplefin, account, new_id(Feed::simplefin, account), new_form(at, true));
  }
  statement_moves(last_moves_);
  last_moves_ = now;
}

std::string Banks::new_id(Feed feed, const std::string& account) {
  // Plaid ids come from one counter, taken before it is bumped; SimpleFIN ids are counted per
  // account and bumped before use, so two accounts can reuse the same number.
  return feed == Feed::plaid ? "p" + std::to_string(next_plaid_id_++)
                             : std::to_string(++next_simplefin_id_[account]);
}

void Banks::note(const std::string& line) {
  // The hour is taken from the seconds since midnight of now, so 9h plus 30 minutes prints as
  // "9h".
  log.push_back(day_of(now) + " " + std::to_string((now % kDay) / 3600) + "h: " + line);
}

Form Banks::new_form(int64_t at, bool may_be_pending) {
  Form f;
  f.posted = at;
  f.date = day_of(at);
  f.name = kVendors[draw(std::size(kVendors))];
  // Negative amounts of at least 5'000 cents are rare; the rest are charges of 150 cents and up.
  // Only those positive charges may be pending.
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
  // Statement rows never come through a feed listing, so they start unlisted and are never posted
  // by bank_moves.
  t.listed = feed != Feed::statement;
  // Most charges post within days; a few holds stay pending for over a month, a deposit now
  // and then for a season.
  if (f.pending) {
    const uint64_t way = draw(100);
    // A way under 3 gives a hold of 84 days and more, under 18 one of 31 days and more, otherwise
    // a few days; post_pending's notes for holds over 80 and over 30 days match these bands.
    const uint64_t days = way < 3 ? 84 + draw(12) : way < 18 ? 31 + draw(8) : 1 + draw(4);
    t.posts_at = f.posted + static_cast<int64_t>(days) * kDay;
  }
  const size_t i = txns.size() - 1;
  if (feed == Feed::plaid) plaid_log_.push_back({Change::added, i, f, account});
  if (feed != Feed::statement)
    note("adds " + row_key(feed, account, id, f) + (f.pending ? " pending" : ""));
  return i;
}

void Banks::change(size_t i, Form f) {
  Txn& t = txns[i];
  // The note is written before t.form is overwritten, so it names the form being replaced.
  note("changes " + row_key(t.feed, t.account, t.id, t.form) + " to " + f.date + " " +
       cents_text(f.cents) + " " + f.name + (f.pending ? " pending" : ""));
  t.form = f;
  // forms keeps each form in turn; plaid_moves relies on it to send back the form before the
  // newest.
  t.forms.push_back(f);
  if (t.feed == Feed::plaid) plaid_log_.push_back({Change::modified, i, f, t.account});
}

std::optional<size_t> Banks::pick(const std::function<bool(const Txn&)>& fits) {
  std::vector<size_t> found;
  for (size_t i = 0; i < txns.size(); ++i)
    if (fits(txns[i])) found.push_back(i);
  // Callers skip their move when nothing fits.
  if (found.empty()) return std::nullopt;
  return found[draw(found.size())];
}

void Banks::pass_time(bool may_stand_still, bool daily) {
  if (may_stand_still && chance(10)) {
    note("the same second");
    return;
  }
  // A daily step moves exactly one day plus up to three hours; otherwise one to three days plus up
  // to eight hours.
  const int64_t days = daily ? 1 : 1 + static_cast<int64_t>(draw(3));
  now += days * kDay + static_cast<int64_t>(draw(daily ? 3 * 3600 : 8 * 3600));
}

void Banks::bank_moves() {
  std::lock_guard lock(mutex_);
  // since is read before any move, so statement_moves covers the whole gap since the previous
  // call.
  const int64_t since = last_moves_;
  // Removals and twins put off by the previous call are applied first, so they show up exactly one
  // sync late.
  for (size_t i : later_removals_) {
    note("removes " + txns[i].id + ", a sync after its posted form");
    plaid_log_.push_back({Change::removed, i, txns[i].form, txns[i].account});
  }
  later_removals_.clear();
  for (auto& [i, f] : later_twins_) {
    note("lists a second " + txns[i].form.name + " of " + txns[i].form.date + " a sync later");
    add(txns[i].feed, txns[i].account, new_id(txns[i].feed, txns[i].account), f);
  }
  later_twins_.clear();
  for (size_t i = 0; i < txns.size(); ++i)
    if (txns[i].listed && txns[i].form.pending && txns[i].posts_at && txns[i].posts_at <= now)
      post_pending(i);
  plaid_moves();
  simplefin_moves();
  twin_moves(Feed::plaid);
  twin_moves(Feed::simplefin);
  statement_moves(since);
  last_moves_ = now;
}

void Banks::post_pending(size_t i) {
  // held is the length of the hold, from the pending form's time to the due time in posts_at.
  const int64_t held = txns[i].posts_at - txns[i].form.posted;
  if (held > 80 * kDay)
    note("a hold of a season ends");
  else if (held > 30 * kDay)
    note("a hold of over a month ends");
  Form f = txns[i].form;
  f.pending = false;
  f.posted = txns[i].posts_at;
  // A hotel's hold may post dated the day or two before it was taken.
  if (txns[i].feed == Feed::simplefin && chance(20)) {
    f.posted = txns[i].form.posted - static_cast<int64_t>(1 + draw(2)) * kDay;
    note(txns[i].account + "/" + txns[i].id + " posts dated before its hold");
  }
  f.date = day_of(f.posted);
  // The posted amount may come out higher than the hold, by 100 cents plus a draw.
  if (chance(30)) f.cents += 100 + static_cast<int64_t>(draw(400));
  const uint64_t way = draw(100);
  // posts_at is cleared before any branch, so none of the three outcomes can post the same row
  // twice.
  txns[i].posts_at = 0;
  // Under 10 the charge vanishes, under 45 it posts as a new row, otherwise it posts in place
  // through change.
  if (way < 10) {
    note("drops " + row_key(txns[i].feed, txns[i].account, txns[i].id, txns[i].form));
    txns[i].listed = false;
    if (txns[i].feed == Feed::plaid)
      plaid_log_.push_back({Change::removed, i, txns[i].form, txns[i].account});
  } else if (way < 45) {
    // Posted under an id of its own: Plaid names the pending id in it, SimpleFIN names none.
    const Feed feed = txns[i].feed;
    const std::string account = txns[i].account;
    const std::string id = new_id(feed, account);
    const Edits& edits = txns[i].edits;
    const bool edited =
        edits[Edits::deleted].set() || edits[Edits::category].set() || edits[Edits::notes].set();
    note("posts " + account + "/" + txns[i].id + " as " + id +
         (edited ? ", the posted form of an edited charge" : ""));
    txns[i].listed = false;
    const size_t posted = add(feed, account, id, f);
    // posted_for links the new row back to its pending one, so tests can pair them.
    txns[posted].posted_for = i;
    if (feed != Feed::plaid) return;
    // With the removal put off, one sync lists both the posted row and its still-pending original.
    if (chance(30))
      later_removals_.push_back(i);
    else
      plaid_log_.push_back({Change::removed, i, txns[i].form, account});
  } else {
    change(i, f);
  }
}

void Banks::plaid_moves() {
  // Each call makes one to three moves: half are adds, then edits, a form sent back, removals and
  // re-adds follow in shares of 18, 10, 12 and 10 out of 100.
  const int moves = 1 + static_cast<int>(draw(3));
  for (int m = 0; m < moves; ++m) {
    const uint64_t what = draw(100);
    auto plaid = [](const Txn& t) { return t.feed == Feed::plaid; };
    if (what < 50) {
      const int64_t at = now - static_cast<int64_t>(draw(2 * kDay));
      const std::string card = kPlaidAccounts[draw(2)];
      add(Feed::plaid, card, new_id(Feed::plaid, card), new_form(at, true));
    } else if (what < 68) {
      auto i = pick([&](const Txn& t) { return plaid(t) && t.listed && !t.form.pending; });
      if (!i) continue;
      Form f = txns[*i].form;
      const uint64_t field = draw(4);
      if (field == 3) {
        // The bank files it under its other account.
        Txn& t = txns[*i];
        note("moves " + t.id + " from " + t.account + " to its other account");
        t.account = t.account == kPlaidAccounts[0] ? kPlaidAccounts[1] : kPlaidAccounts[0];
      } else if (field == 0) {
        // A charge goes up by 25 cents and more; a negative amount goes 100 cents further down.
        f.cents += f.cents > 0 ? 25 + static_cast<int64_t>(draw(500)) : -100;
      } else if (field == 1) {
        f.name = kVendors[draw(std::size(kVendors))];
      } else {
        const int64_t day = unix_day(f.date) + (static_cast<int64_t>(draw(9)) - 4) * kDay;
        // The date moves up to four days either way but is capped at now, so it never lands in the
        // future.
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
      plaid_log_.push_back({Change::removed, *i, txns[*i].form, txns[*i].account});
    } else {
      auto i = pick([&](const Txn& t) { return plaid(t) && t.removed; });
      if (!i) continue;
      Txn& t = txns[*i];
      t.listed = true;
      t.removed = false;
      // A re-added row comes back posted under its old id, and its new form is recorded in forms.
      t.form.pending = false;
      t.forms.push_back(t.form);
      note("adds " + t.id + " again");
      plaid_log_.push_back({Change::added, *i, t.form, t.account});
    }
  }
}

void Banks::simplefin_moves() {
  const int rows = 1 + static_cast<int>(draw(3));
  for (int r = 0; r < rows; ++r) {
    // The bridge may learn of a row days after its time.
    const int64_t at = now - static_cast<int64_t>(draw(3 * kDay));
    const std::string account = kSimplefinAccounts[draw(4)];
    add(Feed::simplefin, account, new_id(Feed::simplefin, account), new_form(at, true));
  }
  if (chance(10)) {
    // A posted row's amount set right days later, under its id.
    auto i =
        pick([](const Txn& t) { return t.feed == Feed::simplefin && t.listed && !t.form.pending; });
    if (i) {
      Form f = txns[*i].form;
      f.cents += chance(50) ? 25 + static_cast<int64_t>(draw(500)) : -10;
      change(*i, f);
    }
  }
  if (chance(10)) {
    auto i =
        pick([](const Txn& t) { return t.feed == Feed::simplefin && t.listed && t.form.pending; });
    if (i) {
      note("drops " + row_key(txns[*i].feed, txns[*i].account, txns[*i].id, txns[*i].form));
      // SimpleFIN keeps no change log here, so a dropped pending row simply stops being listed.
      txns[*i].listed = false;
      txns[*i].posts_at = 0;
    }
  }
  // Each rename checks the original name, so it happens at most once in a history.
  if (chequing_name == "Chequing" && chance(6)) {
    note("renames the chequing account");
    chequing_name = "Everyday Chequing";
  }
  if (card_org == "Card Co" && chance(5)) {
    note("renames the card bank");
    card_org = "Card Company";
  }
}

// Two like purchases under two ids, the second listed now or a sync later; and a charge held
// beside another of the same vendor and amount.
void Banks::twin_moves(Feed feed) {
  if (chance(8)) {
    auto i = pick([&](const Txn& t) {
      // Only posted rows from the last three days are copied as twins.
      return t.feed == feed && t.listed && !t.form.pending && t.form.posted > now - 3 * kDay;
    });
    if (i && chance(40)) {
      later_twins_.emplace_back(*i, txns[*i].form);
    } else if (i) {
      note("lists a second " + txns[*i].form.name + " of " + txns[*i].form.date);
      add(feed, txns[*i].account, new_id(feed, txns[*i].account), txns[*i].form);
    }
  }
  if (chance(12)) {
    auto i = pick([&](const Txn& t) {
      // A second hold is made only beside one still waiting to post; the copy is pending too, so
      // add gives it its own due time.
      return t.feed == feed && t.listed && t.form.pending && t.posts_at > now;
    });
    if (!i) return;
    Form f = txns[*i].form;
    f.posted = now - static_cast<int64_t>(draw(kDay));
    f.date = day_of(f.posted);
    note("holds another " + f.name + " of " + cents_text(f.cents));
    add(feed, txns[*i].account, new_id(feed, txns[*i].account), f);
  }
}

void Banks::statement_moves(int64_t since) {
  const int rows = static_cast<int>(draw(3));
  for (int r = 0; r < rows; ++r) {
    // The spread is at least 1, so draw still gets a positive bound when pass_time stood still and
    // now equals since.
    Form f = new_form(since + static_cast<int64_t>(draw(std::max<int64_t>(now - since, 1))), false);
    // Two like charges on one day, now and then.
    if (chance(10) && !txns.empty() && txns.back().feed == Feed::statement) f = txns.back().form;
    add(Feed::statement, kStatementAccount, "", f);
  }
}

}  // namespace dkt::test::history
