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

inline constexpr const char* kPlaidAccounts[] = {"acc-card", "acc-chq"};
inline constexpr const char* kSimplefinAccounts[] = {"chq-1111", "sav-2222", "card-a", "card-b"};
inline constexpr const char* kStatementAccount = "prairie-federal-cu-export";
// The export of the card that the Plaid feed also lists.
inline constexpr const char* kCardExport = "first-bank-card-export";

// A transaction as a bank states it at one time; cents as the months hold them: money out is
// positive.
struct Form {
  std::string date;    // YYYY-MM-DD (SimpleFIN: the UTC day of `posted`)
  int64_t posted = 0;  // SimpleFIN's time of it
  int64_t cents = 0;
  std::string name;
  bool pending = false;
};

// One field the user set on a transaction, by the months whose documents hold it: the month it
// was set in, and those its later forms came into while it stood. Deleting a month takes that
// month's word away; the newest word left stands.
struct Edit {
  std::map<std::string, std::pair<int, std::string>> by_month;  // month: order of it, value
  std::string value() const;                                    // "" when none stands
  bool set() const { return !value().empty(); }
  std::pair<int, std::string> standing() const;
  // The field's word comes into `month` as well.
  void carry_to(const std::string& month);
};

// What the user did to a transaction: deleted it ("yes"), recategorised it ("Category /
// Subcategory"), wrote a note.
struct Edits {
  enum Field { deleted, category, notes };
  Edit fields[3];
  Edit& operator[](Field f) { return fields[f]; }
  const Edit& operator[](Field f) const { return fields[f]; }
  // Each field that stands in no month here takes the other's word.
  void take_over(const Edits& from);
  void carry_to(const std::string& month);
  void forget_month(const std::string& month);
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
  bool gone = false;                 // a fetch that asked for its days no longer listed it
  std::optional<size_t> posted_for;  // the pending charge it posted for, under an id of its own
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

// A careful user's reading of a SimpleFIN fetch: a pending row counts as gone once a fetch
// that asked for the days its posted form may carry no longer lists it; its posted form is the
// one new posted row of that fetch in its account, of its vendor, of its amount or a tip more,
// dated within a week of it; not where that row is the one such row of another pending row gone
// with it.
inline constexpr int64_t kPostedUpToDaysBefore = 7;
inline constexpr int64_t kFewDays = 7;
inline constexpr int64_t kTipPercent = 30;

class Banks {
 public:
  // From late September 2026, or from a day as YYYY-MM-DD.
  explicit Banks(uint64_t seed, const std::string& first_day = "2026-09-24");

  uint64_t draw(uint64_t n) { return n == 0 ? 0 : rng() % n; }
  bool chance(int percent) { return draw(100) < static_cast<uint64_t>(percent); }

  // Time goes on (or not: two syncs may come in one second) and the banks do what banks do.
  // Daily, a day and some hours pass.
  void pass_time(bool may_stand_still, bool daily = false);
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
  // What the stand-in served counts as sent once the sync ended well. A sync cut short after
  // it wrote its files leaves them for the next one's import, which reads them with its own.
  void end_sync(bool ok, bool files_written = false);
  bool plaid_caught_up() const;

  // A statement download of `month`: the file's name and text, its rows counted as sent.
  std::pair<std::string, std::string> download_statement(const std::string& month);
  // The card's export of `month`, listing the posted charges its Plaid feed lists: rows of
  // their own, as many of each as any export listed.
  std::pair<std::string, std::string> download_card_export(const std::string& month);

  // The user sets a field of a transaction in the latest month's document; deletes a month.
  void user_sets(size_t txn, Edits::Field field, const std::string& month,
                 const std::string& value);
  void user_deletes_month(const std::string& month);

  // What the end should look like: each month's live rows, and their totals.
  struct Expected {
    std::map<std::string, std::multiset<std::string>> live;
    std::map<std::string, std::pair<int64_t, int64_t>> totals;  // income, expense cents
  };
  Expected expected(bool with_edits) const;
  // The possible duplicates each month lists: "date amount portals" of each day and amount
  // that rows of more than one feed share, the user's deleted rows among them.
  std::map<std::string, std::multiset<std::string>> reconciliation() const;
  // The form the program should show of a transaction at the end, if any.
  std::optional<Form> shown(const Txn& t) const;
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
    std::string account;  // as it stood then
  };
  // A SimpleFIN fetch as the bridge answered it.
  struct Fetch {
    int64_t start = 0, end = 0;
    bool complete = true;            // no errors: every account read was read whole
    std::set<std::string> accounts;  // read, with their rows
    std::vector<std::pair<size_t, Form>> served;
  };
  void plaid_moves();
  void simplefin_moves();
  void statement_moves(int64_t since);
  void post_pending(size_t i);
  void twin_moves(Feed feed);
  size_t add(Feed feed, const std::string& account, const std::string& id, Form f);
  void change(size_t i, Form f);
  void sent(size_t i, const Form& f);
  void read_fetch(const Fetch& fetch);
  std::string new_id(Feed feed, const std::string& account);
  Form new_form(int64_t at, bool may_be_pending);
  std::pair<std::string, std::string> statement_file(const std::string& account,
                                                     const std::string& month,
                                                     const std::vector<size_t>& rows,
                                                     std::string heading);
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
  std::optional<Fetch> fetch_;                        // of the SimpleFIN sync under way
  std::vector<Fetch> unread_fetches_;                 // written by syncs cut short, oldest first
  std::vector<size_t> later_removals_;                // Plaid ids it takes away a sync late
  std::vector<std::pair<size_t, Form>> later_twins_;  // copies of a purchase it lists later
  int next_plaid_id_ = 1;
  std::map<std::string, int> next_simplefin_id_;
  int64_t last_moves_ = 0;
  int edits_made_ = 0;
};

}  // namespace dkt::test::history
