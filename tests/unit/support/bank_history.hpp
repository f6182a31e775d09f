// Two bank feeds and a bank's statements as a user meets them over some weeks, drawn from a
// seed: what each bank lists, what it answered each sync, and what the user did to the rows
// the dashboard showed. It knows what the banks say and what the user did, never how the
// program keeps the versions of a transaction, so what it expects holds for any sound way of
// keeping them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/bank_mock.hpp"

namespace dkt::test::history {

enum class Feed { plaid, simplefin, statement };

// A transaction as a bank states it at one time; cents as the months hold them: money out is
// positive.
struct Form {
  std::string date;    // YYYY-MM-DD (SimpleFIN: the UTC day of `posted`)
  int64_t posted = 0;  // SimpleFIN's time of it
  int64_t cents = 0;
  std::string name;
  bool pending = false;
};

// What the user did to a transaction, and in which month's document they did it.
struct Edits {
  std::string deleted_in;  // "" when the user did not delete it
  std::string category, subcategory, recat_in;
};

struct Txn {
  Feed feed = Feed::plaid;
  std::string account;                // the feed's account id; a statement's account label
  std::string id;                     // the feed's transaction id; "" for a statement row
  Form form;                          // as the bank lists it now
  std::vector<Form> forms;            // every form the bank gave it, oldest first
  bool listed = true;                 // the bank lists it (a statement row: a download held it)
  bool removed = false;               // Plaid took it away (not as a pending charge that posted)
  int64_t posts_at = 0;               // a pending charge: when it posts
  std::set<std::string> sent_months;  // the months of every form the program was sent
  std::optional<Form> last_sent;
  Edits edits;
};

// The UTC date of a Unix time, a date's month, and cents as a decimal text ("-12.05").
std::string day_of(int64_t unix_time);
std::string month_of_day(const std::string& date);
std::string cents_text(int64_t cents);

// A row as the check compares it: feed, account, transaction id, date, amount, description.
std::string row_key(Feed feed, const std::string& account, const std::string& id, const Form& f);
// The same of a stored month's row.
std::string row_key(const nlohmann::json& stored);

class Banks {
 public:
  explicit Banks(uint64_t seed);

  uint64_t draw(uint64_t n) { return n == 0 ? 0 : rng() % n; }
  bool chance(int percent) { return draw(100) < static_cast<uint64_t>(percent); }

  // Time goes on (or not: two syncs may come in one second) and the banks do what banks do.
  void pass_time(bool may_stand_still);
  void bank_moves();

  // The loopback stand-ins answer from here.
  dkt::test::BankMock::Answer plaid_sync_page(const nlohmann::json& call);
  dkt::test::BankMock::Answer simplefin_accounts(const std::string& target);

  // How the next sync of each feed goes: Plaid may fail at a page (0: none); SimpleFIN may fail
  // outright, answer with a broken connection, or leave a row or an account out.
  struct PlaidPlan {
    int fail_at_page = 0;
  };
  struct SimplefinPlan {
    bool fails = false;
    bool broken_cards = false;
    std::string left_out_account;
    size_t left_out_row = SIZE_MAX;  // a Txn index
  };
  PlaidPlan plan_plaid(bool may_fail);
  SimplefinPlan plan_simplefin(bool may_fail);
  void begin_sync(PlaidPlan plan);
  void begin_sync(SimplefinPlan plan);
  // What the stand-in served counts as sent once the sync ended well.
  void end_sync(bool ok);
  bool plaid_caught_up() const;

  // A statement download of `month`: the file's name and text, its rows counted as sent.
  std::pair<std::string, std::string> download_statement(const std::string& month);

  // What the end should look like: each month's live rows, and their totals.
  struct Expected {
    std::map<std::string, std::multiset<std::string>> live;
    std::map<std::string, std::pair<int64_t, int64_t>> totals;  // income, expense cents
  };
  Expected expected(bool with_edits) const;
  // What the check says of a row it did not expect.
  std::string about(const std::string& key, bool with_edits) const;

  std::mt19937_64 rng;
  int64_t now = 0;
  std::vector<Txn> txns;
  std::vector<std::string> log;  // what happened, one line each
  std::string chequing_name = "Chequing";
  std::string card_org = "Card Co";
  int statement_downloads = 0;
  std::map<std::string, int> downloads_of_month;

 private:
  struct Change {
    enum Kind { added, modified, removed } kind;
    size_t txn;
    Form form;
  };
  void plaid_moves();
  void simplefin_moves();
  void statement_moves(int64_t since);
  void post_pending(size_t i);
  size_t add(Feed feed, const std::string& account, const std::string& id, Form f);
  void change(size_t i, Form f);
  Form new_form(int64_t at, bool may_be_pending);
  std::optional<size_t> pick(const std::function<bool(const Txn&)>& fits);
  void note(const std::string& line);

  mutable std::mutex mutex_;  // the stand-ins answer on their own threads
  std::vector<Change> plaid_log_;
  std::vector<Change> plaid_served_;
  PlaidPlan plaid_plan_;
  int plaid_pages_ = 0;
  size_t plaid_served_to_ = 0;  // the cursor of the last page served
  size_t plaid_synced_to_ = 0;  // that of the last sync that ended well
  SimplefinPlan simplefin_plan_;
  std::vector<size_t> simplefin_served_;
  int next_plaid_id_ = 1;
  std::map<std::string, int> next_simplefin_id_;
  int64_t last_moves_ = 0;
};

}  // namespace dkt::test::history
