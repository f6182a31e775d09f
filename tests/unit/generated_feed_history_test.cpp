// Weeks of Plaid and SimpleFIN syncs, or months of daily ones, with statements and a card's
// export beside them, drawn from seeds and played through the real sync and edit commands
// against loopback stand-ins and this build's sidecars, with the user's recategorisations,
// deletions, notes, deleted months and folders processed between the syncs, and imports cut
// short. The same raw files are then processed every other way a user may come to process
// them. Each way must end with what the banks list, each transaction live once, every edit the
// user made still standing, the same ids and possible duplicates, and a bundle that shows the
// months as they are.
//
// DKT_FEED_HISTORY_SEEDS picks the seeds ("1-200" or "3,17,40"); DKT_FEED_HISTORY_LOG=1 prints
// the history of each seed that differs, DKT_FEED_HISTORY_LOG=all that of every seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include "src/connectors/date_time.hpp"
#include "support/bank_history.hpp"
#include "support/base64.hpp"
#include "support/history_folder.hpp"
#include "support/keyring_desk.hpp"
#include "support/run_program.hpp"

namespace dkt::desktop {
namespace {

namespace history = dkt::test::history;
using history::Banks;
using history::Edits;
using history::Feed;
using history::Stored;
using history::Txn;
using nlohmann::json;
using testing::KeyringDesk;
namespace fs = std::filesystem;

// Histories that between them draw every kind of event the tally names, in about a minute; and
// four whose card export was downloaded again after the bank had changed its charges: 48 (a
// day moved), 198 (a merchant named anew, a charge moved to the other account), 180 (the one
// row of the first download dropped, so the second shared no day with it), 370 (the first
// download's first charge moved past the second's first day).
const std::vector<uint64_t> kSeeds = {1, 2, 3, 4, 5, 6, 7, 48, 180, 198, 370};
// Some weeks of syncs a few days apart; every fifth seed, months of daily syncs, so that the
// windows' edges pass over what the banks hold.
constexpr int kSteps = 22;
constexpr int kDailySteps = 100;

Instant simulated_now;
Instant simulated() {
  return simulated_now;
}

// The connectors go by the history's clock while it plays.
struct HistoryClock {
  HistoryClock() { set_utc_clock(&simulated); }
  ~HistoryClock() { set_utc_clock(nullptr); }
  void set(int64_t unix_time) { simulated_now = Instant{std::chrono::seconds(unix_time)}; }
};

std::vector<uint64_t> seeds_to_play() {
  const char* asked = std::getenv("DKT_FEED_HISTORY_SEEDS");
  if (!asked || !*asked) return kSeeds;
  std::vector<uint64_t> seeds;
  std::stringstream list(asked);
  for (std::string item; std::getline(list, item, ',');) {
    const size_t dash = item.find('-');
    const uint64_t first = std::stoull(item.substr(0, dash));
    const uint64_t last = dash == std::string::npos ? first : std::stoull(item.substr(dash + 1));
    for (uint64_t s = first; s <= last; ++s) seeds.push_back(s);
  }
  return seeds;
}

class History {
 public:
  // Months of daily syncs begin in June, so as to end before the month processor's today.
  explicit History(uint64_t seed)
      : banks(seed, seed % 5 == 0 ? "2026-06-12" : "2026-09-24"), daily(seed % 5 == 0) {
    clock.set(banks.now);
    desk.plaid_credentials("client", "secret");
    keychain_write(plaid_item_account("item-p"), "token-p");
    ItemRecord plaid;
    plaid.aggregator = AggregatorKind::plaid;
    plaid.item_id = "item-p";
    plaid.institution_name = "First Bank";
    plaid.accounts = {{"acc-card", "Card", "0042", "credit"},
                      {"acc-chq", "Chequing", "0077", "checking"}};
    plaid.connected_at = Instant{std::chrono::seconds(banks.now)};
    save_aggregator_state({plaid}, desk.data);
    desk.sandbox.respond("/transactions/sync", [this](const dkt::test::BankMock::Seen& s) {
      return banks.plaid_sync_page(s.json());
    });
    bridge.answer("/claim/one-time", 200,
                  "http://user:secret@127.0.0.1:" + std::to_string(bridge.port()) + "/simplefin");
    bridge.respond("/simplefin/accounts", [this](const dkt::test::BankMock::Seen& s) {
      return banks.simplefin_accounts(s.target);
    });
  }

  void play() {
    const int steps = daily ? kDailySteps : kSteps;
    for (int step = 0; step < steps; ++step) {
      banks.pass_time(step > 0, daily);
      clock.set(banks.now);
      banks.bank_moves();
      if (banks.chance(85)) plaid_sync(true);
      if (banks.chance(85)) simplefin_sync(true);
      if (banks.chance(daily ? 8 : 25))
        statement(history::month_of_day(history::day_of(banks.now)));
      if (banks.chance(daily ? 30 : 60)) user_edits(1 + static_cast<int>(banks.draw(2)));
      if (banks.chance(daily ? 3 : 12)) delete_a_month();
      if (banks.chance(daily ? 2 : 6)) process_a_raw_folder();
    }
    // A day later, with the banks settled, the syncs that bring in whatever is still owed, an
    // hour apart.
    for (int tries = 0; tries < 20 && (tries == 0 || !banks.plaid_caught_up()); ++tries) {
      banks.now += tries == 0 ? 86'400 : 3'600;
      clock.set(banks.now);
      plaid_sync(false);
    }
    simplefin_sync(false);
  }

  void check_every_way() {
    const Stored synced = check("sync by sync", desk.data, true);
    first_ids = synced.ids;
    std::optional<Stored> fresh_folder;
    const std::vector<fs::path> files = raw_files(desk.data);
    std::set<std::string> folders;
    for (const auto& f : files) folders.insert(f.parent_path().filename().string());

    struct Way {
      const char* what;
      std::vector<std::vector<fs::path>> runs;
    };
    std::vector<Way> ways = {{"one run into a fresh folder", {files}},
                             {"folders oldest first", {}}};
    for (const auto& folder : folders) {
      std::vector<fs::path> run;
      for (const auto& f : files)
        if (f.parent_path().filename() == folder) run.push_back(f);
      ways[1].runs.push_back(run);
    }
    Way newest{"folders newest first", {ways[1].runs.rbegin(), ways[1].runs.rend()}};
    ways.push_back(newest);
    for (const Way& way : ways) {
      dkt::test::TempDir fresh;
      const fs::path data = fresh.path() / "data";
      dkt::test::seed_data_folder(data);
      fs::copy(desk.data / "raw", data / "raw", fs::copy_options::recursive);
      for (const auto& run : way.runs) process(data, run, way.what);
      const Stored got = check(way.what, data, false);
      if (fresh_folder) same_queue(way.what, got, *fresh_folder);
      fresh_folder = got;
    }

    // The user's own folder, its edits and deleted months with it, processed again in place.
    for (const Way& way : {ways[1], ways[2]}) {
      dkt::test::TempDir copy;
      const fs::path data = copy.path() / "data";
      fs::copy(desk.data, data, fs::copy_options::recursive);
      const std::string what = std::string("the user's folder, ") + way.what;
      for (const auto& run : way.runs) process(data, run, what);
      same_queue(what, check(what, data, true), synced);
    }

    // The user's "Fresh install": the months go, the raw files stay; then all of them again.
    if (!command_ok("reset_data", "{}")) return;
    json paths = json::array();
    for (const auto& f : files) paths.push_back(f.string());
    command_ok("process_input_folder", json{{"args", {{"input_files", paths}}}}.dump());
    check("after reset_data", desk.data, false);
  }

  std::vector<std::string> differences;
  std::vector<std::string>& log() { return banks.log; }

 private:
  void plaid_sync(bool may_fail) {
    const auto plan = banks.plan_plaid(may_fail);
    banks.begin_sync(plan);
    const bool cut_short = may_fail && cut_the_import_short();
    const CommandReply reply = desk.call("plaid_sync");
    desk.use_real_sidecars();
    banks.end_sync(reply.ok);
    if (!reply.ok && plan.fail_at_page == 0 && !cut_short)
      differ("plaid_sync failed: " + reply.error);
  }

  // The sync's import ends before it began, as when the computer goes to sleep or the program
  // is killed: its raw files stay.
  bool cut_the_import_short() {
    if (!banks.chance(5)) return false;
    banks.log.push_back("  its import is cut short");
    const fs::path wrapper = desk.dir / "cut-short-sidecars";
    fs::create_directories(wrapper);
    testing::write_script(wrapper / "dkt-process_month", "exit 137\n");
    desk.sidecars.sidecar_dir = wrapper;
    return true;
  }

  void simplefin_sync(bool may_fail) {
    const auto plan = banks.plan_simplefin(may_fail);
    banks.begin_sync(plan);
    const bool cut_short = simplefin_connected && may_fail && cut_the_import_short();
    CommandReply reply;
    if (simplefin_connected) {
      reply = desk.call("simplefin_sync");
    } else {
      const std::string token = testing::base64(bridge.base_url() + "/claim/one-time");
      reply = desk.call("simplefin_save_token", json{{"args", {{"setup_token", token}}}}.dump());
      simplefin_connected = true;
    }
    desk.use_real_sidecars();
    banks.end_sync(reply.ok, cut_short);
    if (!reply.ok && !plan.fails && !cut_short) differ("SimpleFIN sync failed: " + reply.error);
  }

  // The user downloads the month's statement of the credit union, or the export of the card
  // the Plaid feed lists too, into its raw folder and processes that file; now and then picks
  // a file read before once more.
  void statement(const std::string& month) {
    const auto [name, text] =
        banks.chance(50) ? banks.download_statement(month) : banks.download_card_export(month);
    const fs::path path = desk.data / "raw" / month / name;
    testing::write_file(path, text);
    read_files.push_back(path);
    command_ok("process_input_folder",
               json{{"args", {{"input_files", json::array({path.string()})}}}}.dump());
    if (!banks.chance(20)) return;
    const fs::path again = read_files[banks.draw(read_files.size())];
    banks.log.push_back("  the user processes " + again.filename().string() + " once more");
    command_ok("process_input_folder",
               json{{"args", {{"input_files", json::array({again.string()})}}}}.dump());
  }

  std::string latest_month() const {
    std::string latest;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(desk.data / "processed", ec))
      if (e.path().extension() == ".json") latest = std::max(latest, e.path().stem().string());
    return latest;
  }

  // Recategorisations, deletions and notes of rows the dashboard shows in the latest month,
  // whatever the bank has done to them since.
  void user_edits(int count) {
    static const std::pair<const char*, const char*> kCategories[] = {
        {"Groceries", "Supermarket"},
        {"Restaurants", "Coffee Shop"},
        {"Shopping", "Books"},
        {"Transport", "Transit"}};
    for (int e = 0; e < count; ++e) {
      const std::string month = latest_month();
      if (month.empty()) return;
      std::vector<size_t> candidates;
      for (size_t i = 0; i < banks.txns.size(); ++i) {
        const Txn& t = banks.txns[i];
        if (t.last_sent && !t.edits[Edits::deleted].set() &&
            history::month_of_day(t.last_sent->date) == month)
          candidates.push_back(i);
      }
      const uint64_t start = banks.draw(candidates.size());
      const uint64_t kind = banks.draw(100);
      const auto& [category, subcategory] = kCategories[banks.draw(std::size(kCategories))];
      for (size_t k = 0; k < candidates.size(); ++k) {
        const size_t index = candidates[(start + k) % candidates.size()];
        Txn& t = banks.txns[index];
        const std::string id = shown_id(month, index);
        if (id.empty()) continue;
        const std::string key = history::row_key(t.feed, t.account, t.id, *t.last_sent);
        const json where = {{"month", month}, {"tx_id", id}};
        edited_rows[id] = index;
        if (!t.listed || history::row_key(t.feed, t.account, t.id, t.form) != key)
          banks.log.push_back("  the bank has since changed or dropped " + key);
        if (kind < 45) {
          json args = where;
          args["category"] = category;
          args["subcategory"] = subcategory;
          args["update_cache"] = true;
          banks.log.push_back("  the user recategorises " + key + " as " + category);
          if (!command_ok("recat_transaction", json{{"args", args}}.dump())) return;
          banks.user_sets(index, Edits::category, month,
                          std::string(category) + " / " + subcategory);
        }
        if (kind >= 35 && kind < 80) {
          banks.log.push_back("  the user deletes " + key);
          if (!command_ok("delete_transaction", json{{"args", where}}.dump())) return;
          banks.user_sets(index, Edits::deleted, month, "yes");
        }
        if (kind >= 80) write_note(month, id, index, key);
        break;
      }
    }
  }

  // The user writes a note on the row in the month's document, as its format allows.
  void write_note(const std::string& month, const std::string& id, size_t index,
                  const std::string& key) {
    const fs::path path = desk.data / "processed" / (month + ".json");
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(testing::read_file(path));
    const std::string note = "note " + std::to_string(++notes_written) + " on " + key;
    for (auto& row : doc["transactions"])
      if (row["id"] == id) row["notes"] = note;
    banks.log.push_back("  the user writes " + note);
    testing::write_file(path, doc.dump(2));
    banks.user_sets(index, Edits::notes, month, note);
  }

  // The id of the live row the latest month shows for the transaction's form last sent: of
  // two like statement rows, the one the user edited as this one before, else one not edited.
  std::string shown_id(const std::string& month, size_t index) const {
    const Txn& t = banks.txns[index];
    const json doc = json::parse(testing::read_file(desk.data / "processed" / (month + ".json")));
    const std::string key = history::row_key(t.feed, t.account, t.id, *t.last_sent);
    std::string found;
    for (const auto& row : doc["transactions"]) {
      if (row.value("deleted", false) || history::row_key(row) != key) continue;
      const std::string id = row["id"];
      const auto edited = edited_rows.find(id);
      if (edited != edited_rows.end() && edited->second == index) return id;
      if (edited == edited_rows.end() && found.empty()) found = id;
    }
    return found;
  }

  // The user deletes a month and syncs again, then processes its folder if nothing came into
  // it. What the user set in it goes with it, and stands where a month kept holds it.
  void delete_a_month() {
    std::vector<std::string> months;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(desk.data / "processed", ec))
      if (e.path().extension() == ".json") months.push_back(e.path().stem().string());
    if (months.empty()) return;
    std::sort(months.begin(), months.end());
    const std::string month = months[banks.draw(months.size())];
    banks.log.push_back("  the user deletes the month " + month);
    if (!command_ok("delete_month", json{{"month", month}}.dump())) return;
    banks.user_deletes_month(month);
    simplefin_sync(false);
    plaid_sync(false);
    if (!fs::exists(desk.data / "processed" / (month + ".json"))) process_folder(month);
  }

  // Process Folder on one of the raw folders.
  void process_a_raw_folder() {
    std::vector<std::string> months;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(desk.data / "raw", ec))
      months.push_back(e.path().filename().string());
    if (months.empty()) return;
    std::sort(months.begin(), months.end());
    process_folder(months[banks.draw(months.size())]);
  }

  void process_folder(const std::string& month) {
    banks.log.push_back("  the user processes the folder raw/" + month);
    command_ok("process_input_folder",
               json{{"args", {{"input_dir", (desk.data / "raw" / month).string()}}}}.dump());
  }

  bool command_ok(const std::string& name, const std::string& args) {
    const CommandReply reply = desk.call(name, args);
    if (!reply.ok) differ(name + " failed: " + reply.error);
    if (reply.ok && name == "process_input_folder") {
      const json value = json::parse(reply.value_json);
      if (!value.value("skipped_files", json::array()).empty())
        differ(name + " skipped " + value["skipped_files"].dump());
    }
    return reply.ok;
  }

  static std::vector<fs::path> raw_files(const fs::path& data) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(data / "raw"))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // One run of the month processor over these files, as a picked set of files is run.
  void process(const fs::path& data, const std::vector<fs::path>& files, const std::string& way) {
    std::vector<std::string> argv = {std::string(DKT_BIN_DIR) + "/dkt-process_month"};
    for (const auto& f : files) {
      argv.push_back("--input-file");
      argv.push_back((data / "raw" / f.parent_path().filename() / f.filename()).string());
    }
    const dkt::test::ProgramRun r = dkt::test::run_program(argv, {{"DKT_DATA_DIR", data.string()}});
    const std::string out = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    const json result = json::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
    if (r.status != 0 || !result.is_object() || result["ok"] != true ||
        !result["skipped_files"].empty())
      differ(way + ": the month processor answered " + out.substr(out.rfind('\n') + 1));
  }

  Stored check(const std::string& way, const fs::path& data, bool with_edits) {
    const Banks::Expected want = banks.expected(with_edits);
    const Stored got = history::read_stored(data);
    std::set<std::string> months;
    for (const auto& [m, rows] : want.live) months.insert(m);
    for (const auto& [m, rows] : got.live) months.insert(m);
    for (const auto& month : months) {
      const auto want_rows =
          want.live.contains(month) ? want.live.at(month) : std::multiset<std::string>{};
      const auto got_rows =
          got.live.contains(month) ? got.live.at(month) : std::multiset<std::string>{};
      std::vector<std::string> missing, extra;
      std::set_difference(want_rows.begin(), want_rows.end(), got_rows.begin(), got_rows.end(),
                          std::back_inserter(missing));
      std::set_difference(got_rows.begin(), got_rows.end(), want_rows.begin(), want_rows.end(),
                          std::back_inserter(extra));
      for (auto& row : extra) row += "   (" + banks.about(row, with_edits) + ")";
      if (!missing.empty()) differ(way + ": " + month + " lacks" + history::list_of(missing));
      if (!extra.empty()) differ(way + ": " + month + " shows as well" + history::list_of(extra));
      const auto want_totals =
          want.totals.contains(month) ? want.totals.at(month) : std::pair<int64_t, int64_t>{};
      const auto got_totals =
          got.totals.contains(month) ? got.totals.at(month) : std::pair<int64_t, int64_t>{};
      if (want_totals != got_totals)
        differ(way + ": " + month + " income " + history::cents_text(got_totals.first) +
               " expenses " + history::cents_text(got_totals.second) + " instead of " +
               history::cents_text(want_totals.first) + " and " +
               history::cents_text(want_totals.second));
    }
    const auto want_issues = banks.reconciliation();
    for (const auto& month : months) {
      auto want_it = want_issues.find(month);
      auto got_it = got.reconciliation.find(month);
      const auto none = std::multiset<std::string>{};
      const auto& w = want_it == want_issues.end() ? none : want_it->second;
      const auto& g = got_it == got.reconciliation.end() ? none : got_it->second;
      if (w != g)
        differ(way + ": " + month + " lists the possible duplicates" +
               history::list_of({g.begin(), g.end()}) + "\n    instead of" +
               history::list_of({w.begin(), w.end()}));
    }
    for (const auto& d : history::bundle_differences(data)) differ(way + ": " + d);
    same_ids(way, got);
    if (with_edits) edits_stand(way, got);
    return got;
  }

  // Ways that start alike queue the same unknown vendors.
  void same_queue(const std::string& way, const Stored& got, const Stored& like) {
    if (got.queued_vendors == like.queued_vendors) return;
    differ(way + ": the unknown-vendor queue holds" +
           history::list_of({got.queued_vendors.begin(), got.queued_vendors.end()}) +
           "\n    instead of" +
           history::list_of({like.queued_vendors.begin(), like.queued_vendors.end()}));
  }

  // Every way gives each row the id the syncs gave it (where the user deleted one of two like
  // rows, the other one's).
  void same_ids(const std::string& way, const Stored& got) {
    auto text = [](const std::multiset<std::string>& ids) {
      std::string out;
      for (const auto& id : ids) out += " " + id;
      return out;
    };
    for (const auto& [key, ids] : got.ids) {
      auto first = first_ids.find(key);
      if (first == first_ids.end() ||
          std::includes(ids.begin(), ids.end(), first->second.begin(), first->second.end()))
        continue;
      differ(way + ": " + key + " has the ids" + text(ids) + " instead of" + text(first->second));
    }
  }

  // Every recategorisation and note stands on the transaction's live row.
  void edits_stand(const std::string& way, Stored got) {
    const struct {
      Edits::Field field;
      std::map<std::string, std::vector<std::string>>& shown;
      const char* what;
    } kinds[] = {{Edits::category, got.categories, "recategorised as"},
                 {Edits::notes, got.notes, "noted"}};
    for (const auto& kind : kinds) {
      for (const Txn& t : banks.txns) {
        const std::optional<history::Form> f = banks.shown(t);
        const history::Edit& edit = t.edits[kind.field];
        if (!f || t.edits[Edits::deleted].set() || !edit.set()) continue;
        const std::string key = history::row_key(t.feed, t.account, t.id, *f);
        auto& values = kind.shown[key];
        auto at = std::find(values.begin(), values.end(), edit.value());
        if (at != values.end()) {
          values.erase(at);
        } else if (auto month = got.live.find(history::month_of_day(f->date));
                   month != got.live.end() && month->second.contains(key)) {
          differ(way + ": " + key + ", " + kind.what + " " + edit.value() + " in " +
                 edit.by_month.begin()->first + ", shows " +
                 (values.empty() ? "?" : values.front()));
        }
      }
    }
  }

  void differ(const std::string& what) { differences.push_back(what); }

  HistoryClock clock;
  KeyringDesk desk;
  Banks banks;
  dkt::test::BankMock bridge;
  bool daily;
  bool simplefin_connected = false;
  int notes_written = 0;
  std::vector<fs::path> read_files;                             // the statements the user processed
  std::map<std::string, std::multiset<std::string>> first_ids;  // by row, as the syncs left them
  std::map<std::string, size_t> edited_rows;  // a row's id: the transaction the user edited it as
};

// How many of the histories drew each kind of event, by the words their logs tell it with.
struct Tally {
  static constexpr std::pair<const char*, const char*> kKinds[] = {
      {"two syncs in one second", "the same second"},
      {"a Plaid form sent back", "earlier form back"},
      {"a pending charge posted under a new id", ": posts "},
      {"a posted row changed or moved", ": changes "},
      {"a pending charge dropped", ": drops "},
      {"a Plaid removal", ": removes "},
      {"a removed Plaid id added again", " again"},
      {"a fetch leaving a row or an account out", "leaving out "},
      {"a fetch leaving an account out", "leaving out account"},
      {"a reply with errors", "connection broken"},
      {"a failed sync", ", failing"},
      {"a renamed account or bank", "renames"},
      {"a statement downloaded again", ").csv, "},
      {"a card's export beside its feed", "as first-bank-card-export"},
      {"a statement processed again", "once more"},
      {"a recategorisation", "the user recategorises"},
      {"a deletion", "the user deletes "},
      {"a note", "the user writes note"},
      {"an edit of a row the bank has since changed or dropped", "has since changed"},
      {"a deleted month", "the user deletes the month"},
      {"a folder processed", "the user processes the folder"},
      {"an import cut short", "its import is cut short"},
      {"a Plaid removal a sync after the posted form", "a sync after its posted form"},
      {"a Plaid row moved to the other account", "to its other account"},
      {"a second like purchase", "lists a second"},
      {"a second like purchase a sync later", "a sync later"},
      {"a charge held beside a like one", "holds another"},
      {"a pending row no longer listed where its days were asked for", "no longer lists"},
      {"an edited pending charge posted under a new id", "posted form of an edited"},
      {"a hold posted dated before it", "dated before its hold"},
      {"a hold of over a month", "a hold of over a month"},
      {"a hold of a season", "a hold of a season"},
      {"a month deleted holding edits of a transaction in other months", "in other months"},
      {"a posted form the user takes for a pending one", "which the user takes"}};
  std::map<std::string, int> seeds;
  void count(const std::vector<std::string>& log) {
    for (const auto& [kind, words] : kKinds) {
      bool drawn = false;
      for (const auto& line : log) drawn |= line.find(words) != std::string::npos;
      seeds[kind] += drawn;
    }
  }
  std::string text() const {
    std::string out;
    for (const auto& [kind, words] : kKinds)
      out += "\n  " + std::string(kind) + ": " + std::to_string(seeds.at(kind));
    return out;
  }
};

TEST(KeyringFeedHistories, EveryWayOfProcessingEndsWithWhatTheBanksListAndTheUserDid) {
  const char* asked_log = std::getenv("DKT_FEED_HISTORY_LOG");
  const std::string print_log = asked_log ? asked_log : "";
  std::vector<uint64_t> failing;
  Tally tally;
  for (uint64_t seed : seeds_to_play()) {
    History h(seed);
    h.play();
    h.check_every_way();
    tally.count(h.log());
    if (h.differences.empty()) {
      std::cout << "seed " << seed << ": as expected\n";
      if (print_log == "all")
        for (const auto& line : h.log()) std::cout << "    | " << line << "\n";
      continue;
    }
    failing.push_back(seed);
    std::cout << "seed " << seed << " differs:\n";
    for (const auto& d : h.differences) std::cout << "  " << d << "\n";
    if (!print_log.empty())
      for (const auto& line : h.log()) std::cout << "    | " << line << "\n";
  }
  std::cout << "histories that drew each kind of event:" << tally.text() << "\n";
  std::string seeds;
  for (uint64_t s : failing) seeds += " " + std::to_string(s);
  EXPECT_TRUE(failing.empty()) << "seeds that differ:" << seeds;
}

}  // namespace
}  // namespace dkt::desktop
