// Paged downloads, the first-download poll and applying a download, against a loopback Plaid
// and this build's month processor.
#include "src/plaid/plaid_sync.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "desktop_test_support.hpp"
#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/date_time.hpp"
#include "support/connector_desk.hpp"

namespace dkt::desktop {
namespace {

using nlohmann::json;
using testing::ConnectorDesk;
using testing::read_file;
namespace fs = std::filesystem;

using testing::error_of;

// Like the other suite's tx, but the account can be chosen, and the name is "Shop " plus the id.
json tx(const std::string& id, const std::string& date, double amount,
        const std::string& account = "acc-1") {
  return {{"transaction_id", id}, {"account_id", account}, {"date", date},
          {"amount", amount},     {"name", "Shop " + id},  {"pending", false}};
}

// Each page also carries a request_id, which the sync should ignore.
json page(json added, json modified, json removed, const std::string& cursor, bool more) {
  return {{"added", added},        {"modified", modified}, {"removed", removed},
          {"next_cursor", cursor}, {"has_more", more},     {"request_id", "r"}};
}

// The true flag selects the sandbox host that these tests answer on.
const PlaidCredentials kCredentials{"client-1", "secret-1", true};

TEST(PlaidTransactionsSync, FollowsTheCursorsOfEveryPageAndJoinsTheirChanges) {
  ConnectorDesk desk;
  desk.sandbox.queue("/transactions/sync", page(json::array({tx("t1", "2025-01-02", 1)}),
                                                json::array(), json::array(), "c1", true));
  desk.sandbox.queue("/transactions/sync",
                     page(json::array(), json::array({tx("t2", "2025-01-03", 2)}),
                          json::array({{{"transaction_id", "gone"}}}), "c2", true));
  desk.sandbox.queue("/transactions/sync", page(json::array({tx("t3", "2025-01-04", 3)}),
                                                json::array(), json::array(), "c3", false));
  // A missing cursor starts the download from scratch.
  PlaidSyncResult result = plaid_transactions_sync(kCredentials, "tok", std::nullopt);
  ASSERT_EQ(result.added.size(), 2u);
  // The added rows from pages 1 and 3 are joined in page order.
  EXPECT_EQ(result.added[1].transaction_id, "t3");
  ASSERT_EQ(result.modified.size(), 1u);
  ASSERT_EQ(result.removed.size(), 1u);
  EXPECT_EQ(result.next_cursor, "c3");

  auto seen = desk.sandbox.requests("/transactions/sync");
  ASSERT_EQ(seen.size(), 3u);
  // The first request has no cursor key and always asks for 500 rows per page.
  EXPECT_EQ(seen[0].json(), json({{"access_token", "tok"},
                                  {"client_id", "client-1"},
                                  {"count", 500},
                                  {"secret", "secret-1"}}));
  EXPECT_EQ(seen[1].json()["cursor"], "c1");
  EXPECT_EQ(seen[2].json()["cursor"], "c2");

  // A stored empty cursor is sent as it is.
  desk.sandbox.answer("/transactions/sync",
                      page(json::array(), json::array(), json::array(), "c4", false));
  // An empty string cursor is sent as "" and not left out.
  plaid_transactions_sync(kCredentials, "tok", "");
  EXPECT_EQ(desk.sandbox.requests("/transactions/sync").back().json()["cursor"], "");
}

TEST(PlaidTransactionsSync, AFailingPageLosesTheWholeDownloadAndFiftyPagesEndIt) {
  ConnectorDesk desk;
  desk.sandbox.queue("/transactions/sync", page(json::array({tx("t1", "2025-01-02", 1)}),
                                                json::array(), json::array(), "c1", true));
  // The second page fails.
  desk.sandbox.queue("/transactions/sync", 400,
                     R"({"error_message": "cursor expired", "error_code": "X"})");
  // The whole download throws with Plaid's error_message, and the first page's rows are dropped.
  EXPECT_EQ(error_of([&] { plaid_transactions_sync(kCredentials, "tok", std::nullopt); }),
            "cursor expired");

  // answer makes every page say has_more, so only the page limit ends the loop.
  desk.sandbox.answer("/transactions/sync", page(json::array({tx("t", "2025-01-02", 1)}),
                                                 json::array(), json::array(), "more", true));
  auto before = desk.sandbox.requests().size();
  PlaidSyncResult result = plaid_transactions_sync(kCredentials, "tok", "c0");
  // Exactly 50 requests; the download stops there rather than looping forever.
  EXPECT_EQ(desk.sandbox.requests().size() - before, 50u);
  // Every page lists the same transaction: it comes once.
  EXPECT_EQ(result.added.size(), 1u);
  // The next cursor is the one from the 50th page.
  EXPECT_EQ(result.next_cursor, "more");
}

TEST(PlaidInitialSync, PollsEveryFiveSecondsUntilRowsArriveOrTheTimeIsUp) {
  ConnectorDesk desk;
  // A page with only a removal does not count as rows arriving.
  const json removal_only =
      page(json::array(), json::array(), json::array({{{"transaction_id", "x"}}}), "c", false);
  const json empty = page(json::array(), json::array(), json::array(), "c", false);

  // A fake clock that moves only by the pauses asked for.
  std::chrono::steady_clock::time_point now{};
  std::vector<int> pauses;
  // Sleeping only moves the fake clock forward.
  auto sleep = [&](std::chrono::seconds s) {
    pauses.push_back(static_cast<int>(s.count()));
    now += s;
  };
  desk.sandbox.queue("/transactions/sync", removal_only);
  desk.sandbox.queue("/transactions/sync", page(json::array({tx("t1", "2025-01-02", 1)}),
                                                json::array(), json::array(), "c", false));
  // The first try brings only a removal, so the poll pauses 5 s; the second try brings a row, and
  // the poll stops.
  PlaidSyncResult first = plaid_initial_sync(kCredentials, "tok", {[&] { return now; }, sleep});
  EXPECT_EQ(first.added.size(), 1u);
  // The removal from the earlier try is not part of the result.
  EXPECT_TRUE(first.removed.empty());
  EXPECT_EQ(pauses, std::vector<int>{5});

  // Empty answers, and every look at the clock finds 2 s more gone: the check after try k
  // sees 2 + 7(k - 1) s, first above 89 at k = 14.
  desk.sandbox.answer("/transactions/sync", empty);
  now = {};
  pauses.clear();
  const auto tries_before = desk.sandbox.requests().size();
  auto ticking = [&] {
    now += std::chrono::seconds(2);
    return now;
  };
  PlaidSyncResult last = plaid_initial_sync(kCredentials, "tok", {ticking, sleep});
  EXPECT_TRUE(last.added.empty());
  // 14 tries but 13 pauses, because there is no pause after the try that runs out the time.
  EXPECT_EQ(desk.sandbox.requests().size() - tries_before, 14u);
  EXPECT_EQ(pauses.size(), 13u);
}

TEST(PlaidApplySync, WritesOneFilePerMonthAndTheRemovalsThenProcessesThoseMonths) {
  ConnectorDesk desk;
  ItemRecord record;
  // The slash in the item id becomes an underscore in raw file names (plaid_item_1_).
  record.item_id = "item/1";
  record.institution_name = "First Bank";
  record.connected_at = utc_now();
  save_aggregator_state({record}, desk.data);

  PlaidSyncResult result;
  result.added = {PlaidTransaction::decode(tx("a1", "2025-02-27", 12.5)),
                  PlaidTransaction::decode(tx("a2", "2025-03-02", 7)),
                  PlaidTransaction::decode(tx("a3", "", 1))};
  // A modified row on the second account, in March.
  result.modified = {PlaidTransaction::decode(tx("m1", "2025-03-05", 3.25, "acc-2"))};
  result.removed = {{"r1"}};
  result.next_cursor = "cursor-2";
  result.fetched_at = utc_now();
  const std::vector<PlaidAccount> accounts = {{"acc-1", "Chequing", "0042", "checking"},
                                              {"acc-2", "Card", std::nullopt, std::nullopt}};

  ::testing::internal::CaptureStderr();
  auto touched = plaid_apply_sync(desk.app, desk.sidecars, desk.data, record.item_id,
                                  record.institution_name, accounts, result)
                     .months;
  std::string said = ::testing::internal::GetCapturedStderr();
  const std::string current = month_key(result.fetched_at);
  // The row with the empty date goes to the month of fetched_at, with a warning on stderr.
  EXPECT_NE(said.find("[plaid] malformed date  for tx a3; routing to " + current + "\n"),
            std::string::npos)
      << said;
  // Touched months are sorted and include the month that holds the removal file.
  EXPECT_EQ(touched, (std::vector<std::string>{"2025-02", "2025-03", current}));

  auto feb = desk.raw_files("2025-02");
  ASSERT_EQ(feb.size(), 1u);
  // Raw file names start with the cleaned item id.
  EXPECT_TRUE(feb[0].starts_with("plaid_item_1_")) << feb[0];
  auto doc = desk.raw_json("2025-02", feb[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The keys in a raw file always appear in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"item_id", "institution_name", "accounts", "added",
                                            "modified"}));
  EXPECT_EQ(doc["item_id"], "item/1");
  // The accounts are written with Plaid's field names and keep their nulls, unlike the store
  // record.
  EXPECT_EQ(doc["accounts"].dump(),
            R"([{"account_id":"acc-1","name":"Chequing","mask":"0042","subtype":"checking"},)"
            R"({"account_id":"acc-2","name":"Card","mask":null,"subtype":null}])");
  EXPECT_EQ(doc["added"].size(), 1u);
  // An empty modified list is still written as an array.
  EXPECT_EQ(doc["modified"], json::array());
  auto march = desk.raw_json("2025-03", desk.raw_files("2025-03")[0]);
  EXPECT_EQ(march["added"][0]["transaction_id"], "a2");
  EXPECT_EQ(march["modified"][0]["transaction_id"], "m1");
  // Every month's file carries the full account list.
  EXPECT_EQ(march["accounts"], doc["accounts"]);

  auto now_files = desk.raw_files(current);
  ASSERT_EQ(now_files.size(), 2u);
  EXPECT_TRUE(now_files[1].ends_with(".removed.json")) << now_files[1];
  // The removal file holds only the item id and the removed ids.
  EXPECT_EQ(desk.raw_json(current, now_files[1]).dump(),
            R"({"item_id":"item/1","removed":[{"transaction_id":"r1"}]})");
  // The file's last byte is '}', so no newline follows the JSON.
  EXPECT_EQ(read_file(desk.data / "raw" / "2025-02" / feb[0]).back(), '}');

  auto stored = desk.store()["items"][0];
  EXPECT_EQ(stored["cursor"], "cursor-2");
  // last_synced_at is fetched_at formatted as RFC 3339.
  EXPECT_EQ(stored["last_synced_at"], format_rfc3339(result.fetched_at));
  EXPECT_TRUE(fs::exists(desk.data / "processed" / "2025-02.json"));
  EXPECT_TRUE(fs::exists(desk.data / "processed" / "2025-03.json"));
}

TEST(PlaidApplySync, NothingNewWritesNoFileRunsNothingButStoresTheCursor) {
  ConnectorDesk desk;
  ItemRecord record;
  record.item_id = "item-1";
  record.institution_name = "B";
  record.connected_at = utc_now();
  save_aggregator_state({record}, desk.data);
  // A month processor that cannot run would fail the apply if anything ran.
  desk.sidecars.sidecar_dir = desk.dir / "no-sidecars";
  PlaidSyncResult result;
  result.next_cursor = "c-empty";
  result.fetched_at = utc_now();
  // With no changes, no months are returned.
  EXPECT_TRUE(plaid_apply_sync(desk.app, desk.sidecars, desk.data, "item-1", "B", {}, result)
                  .months.empty());
  // Not even the raw folder is created.
  EXPECT_FALSE(fs::exists(desk.data / "raw"));
  EXPECT_EQ(desk.store()["items"][0]["cursor"], "c-empty");
}

// Rows imported per Plaid transaction id, over every month document.
std::map<std::string, int> imported_plaid_ids(const fs::path& data) {
  std::map<std::string, int> ids;
  // Unlike live_plaid_rows, this counts deleted rows as well and throws if the processed folder is
  // missing.
  for (const auto& e : fs::directory_iterator(data / "processed")) {
    const json doc = json::parse(read_file(e.path()));
    for (const auto& t : doc["transactions"]) ++ids[t["raw"]["plaid_transaction_id"]];
  }
  return ids;
}

TEST(PlaidApplySync, AnImportThatFailsKeepsTheCursorAndTheRepeatImportsEachRowOnce) {
  ConnectorDesk desk;
  ItemRecord record;
  record.item_id = "item-1";
  record.institution_name = "B";
  record.cursor = "c-1";
  record.connected_at = utc_now();
  save_aggregator_state({record}, desk.data);
  const std::string stored_before = read_file(desk.data / "aggregators.json");
  PlaidSyncResult result;
  result.added = {PlaidTransaction::decode(tx("a1", "2025-02-27", 12.5)),
                  PlaidTransaction::decode(tx("a2", "2025-03-02", 7))};
  result.next_cursor = "c-2";
  result.fetched_at = utc_now();

  // Keeps the working paths so they can be put back after the failure.
  const SidecarPaths working = desk.sidecars;
  desk.sidecars.sidecar_dir = desk.dir / "no-sidecars";
  // The apply is expected to throw when the month processor cannot run.
  EXPECT_NE(error_of([&] {
              plaid_apply_sync(desk.app, desk.sidecars, desk.data, "item-1", "B", {}, result);
            }),
            "<no error>");
  // The store is unchanged, so the cursor stays at "c-1".
  EXPECT_EQ(read_file(desk.data / "aggregators.json"), stored_before);

  // The next sync fetches the same changes from the kept cursor.
  desk.sidecars = working;
  // The same result is applied again.
  plaid_apply_sync(desk.app, desk.sidecars, desk.data, "item-1", "B", {}, result);
  EXPECT_EQ(desk.store()["items"][0]["cursor"], "c-2");
  // February holds two raw files, one from each apply, yet each row is imported once.
  EXPECT_EQ(desk.raw_files("2025-02").size(), 2u);
  EXPECT_EQ(imported_plaid_ids(desk.data), (std::map<std::string, int>{{"a1", 1}, {"a2", 1}}));
}

TEST(PlaidApplySync, AChangeWithinTheSameSecondComesAfterTheEarlierApplysFilesInEveryFolder) {
  ConnectorDesk desk;
  const Instant second = *parse_rfc3339("2025-11-03T08:00:00.100Z");
  auto apply = [&](json added, json modified, Instant at) {
    PlaidSyncResult result;
    for (const auto& t : added) result.added.push_back(PlaidTransaction::decode(t));
    for (const auto& t : modified) result.modified.push_back(PlaidTransaction::decode(t));
    result.next_cursor = "c";
    result.fetched_at = at;
    plaid_apply_sync(desk.app, desk.sidecars, desk.data, "item-1", "B", {}, result);
  };
  // Applied one day earlier, so its October file is stamped 2025-11-02T080000.
  apply({tx("c1", "2025-10-30", 18.25)}, json::array(), second - std::chrono::hours(24));
  // Within one second, the charge moves to November, then back to October with a tip.
  apply(json::array(), {tx("c1", "2025-11-02", 18.25)}, second);
  // Half a second later, in the same second. Its October file gets the "-2" suffix even though
  // October holds no other file of that second, because November does.
  apply(json::array(), {tx("c1", "2025-10-31", 21.25)}, second + std::chrono::milliseconds(500));
  EXPECT_EQ(desk.raw_files("2025-10"),
            (std::vector<std::string>{"plaid_item_1_2025-11-02T080000.json",
                                      "plaid_item_1_2025-11-03T080000-2.json"}));
  EXPECT_EQ(desk.raw_files("2025-11"),
            (std::vector<std::string>{"plaid_item_1_2025-11-03T080000.json"}));
  const std::vector<std::string> later = {"2025-10-31 21.25"};
  // Only the last form is live, and a fresh run over the raw files gives the same result.
  EXPECT_EQ(desk.live_then_in_one_run(), std::make_pair(later, later));
}

// The expenses of a stored month in cents, 0 for a month not stored.
int64_t expenses(const fs::path& data, const std::string& month) {
  const fs::path path = data / "processed" / (month + ".json");
  if (!fs::exists(path)) return 0;
  // Amounts are converted to cents and rounded, so 21.25 becomes 2125.
  return std::llround(json::parse(read_file(path))["summary"]["expense_total"].get<double>() * 100);
}

TEST(PlaidApplySync, TheLastFormOverASyncsPagesCountsInWhateverMonthItLands) {
  const json none = json::array();
  const json gone = json::array({{{"transaction_id", "c1"}}});
  const json november = json::array({tx("c1", "2025-11-02", 18.25)});
  const json october = json::array({tx("c1", "2025-10-31", 21.25)});
  struct Case {
    const char* what;
    std::vector<json> pages;
    std::vector<std::string> live;
    int64_t october_cents, november_cents;
  };
  // Each case starts from c1 stored in October at 9.75, then runs a two-page sync.
  const Case cases[] = {
      {"into November, then back into October",
       {page(none, november, none, "c2", true), page(none, october, none, "c3", false)},
       {"2025-10-31 21.25"},
       2125,
       0},
      {"into October's last day, then into November",
       {page(none, october, none, "c2", true), page(none, november, none, "c3", false)},
       {"2025-11-02 18.25"},
       0,
       1825},
      {"taken away, then added again in November",
       {page(none, none, gone, "c2", true), page(november, none, none, "c3", false)},
       {"2025-11-02 18.25"},
       0,
       1825},
      {"into November, then taken away",
       {page(none, november, none, "c2", true), page(none, none, gone, "c3", false)},
       {},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectorDesk desk;
    auto sync = [&](const std::vector<json>& pages) {
      for (const json& p : pages) desk.sandbox.queue("/transactions/sync", p);
      const PlaidSyncResult result = plaid_transactions_sync(kCredentials, "tok", "c");
      plaid_apply_sync(desk.app, desk.sidecars, desk.data, "item-1", "B", {}, result);
    };
    sync({page(json::array({tx("c1", "2025-10-30", 9.75)}), none, none, "c1", false)});
    sync(c.pages);
    // Only the month where the last form lands counts the expense; the month it left counts 0.
    EXPECT_EQ(expenses(desk.data, "2025-10"), c.october_cents);
    EXPECT_EQ(expenses(desk.data, "2025-11"), c.november_cents);
    EXPECT_EQ(desk.live_then_in_one_run(), std::make_pair(c.live, c.live));
  }
}

TEST(PlaidApplySync, APostedChargeKeepsWhatTheUserSetOnThePendingFormItNames) {
  struct Case {
    const char* what;
    std::string posted_on;
    bool deleted;  // else recategorised
    int64_t september_cents, october_cents;
  };
  // The pending row is 18.25 in September and the posted row is 21.25, plus another 5.00 in
  // October. Posted on 30 September, September shows 2125 and October 500. Posted on 1 October,
  // October shows 2125 + 500 = 2625. If deleted, only the 500 remains.
  const Case cases[] = {
      {"recategorised, posted the same month", "2025-09-30", false, 2125, 500},
      {"recategorised, posted the next month", "2025-10-01", false, 0, 2625},
      {"deleted, posted the next month", "2025-10-01", true, 0, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectorDesk desk;
    auto sync = [&](const json& p) {
      desk.sandbox.queue("/transactions/sync", p);
      const PlaidSyncResult result = plaid_transactions_sync(kCredentials, "tok", "c");
      plaid_apply_sync(desk.app, desk.sidecars, desk.data, "item-1", "B", {}, result);
    };
    json pending = tx("pend", "2025-09-28", 18.25);
    pending["name"] = "STARBUCKS";
    pending["pending"] = true;
    sync(page(json::array({pending}), json::array(), json::array(), "c1", false));
    const std::string id =
        json::parse(read_file(desk.data / "processed" / "2025-09.json"))["transactions"][0]["id"];
    json where = {{"month", "2025-09"}, {"tx_id", id}};
    if (c.deleted) {
      ASSERT_TRUE(desk.call("delete_transaction", json{{"args", where}}.dump()).ok);
    } else {
      where["category"] = "Groceries";
      where["subcategory"] = "Supermarket";
      where["update_cache"] = false;
      ASSERT_TRUE(desk.call("recat_transaction", json{{"args", where}}.dump()).ok);
    }

    // Posted with a tip under a new id that names the pending one, which Plaid removes.
    json posted = tx("post", c.posted_on, 21.25);
    posted["name"] = "STARBUCKS";
    posted["pending_transaction_id"] = "pend";
    // The posted form, another October row, and the removal of the pending form all arrive on one
    // page.
    sync(page(json::array({posted, tx("other", "2025-10-03", 5)}), json::array(),
              json::array({{{"transaction_id", "pend"}}}), "c2", false));
    const std::string month = c.posted_on.substr(0, 7);
    bool found = false;
    for (const auto& f : desk.raw_files(month)) {
      const auto doc = desk.raw_json(month, f);
      for (const auto& t : doc["added"])
        if (t["transaction_id"] == "post") {
          // The raw file keeps the link to the pending row.
          EXPECT_EQ(t["pending_transaction_id"], "pend");
          found = true;
        }
    }
    EXPECT_TRUE(found) << "the raw file keeps the link";
    EXPECT_EQ(expenses(desk.data, "2025-09"), c.september_cents);
    EXPECT_EQ(expenses(desk.data, "2025-10"), c.october_cents);
    const json stored = json::parse(read_file(desk.data / "processed" / (month + ".json")));
    for (const auto& t : stored["transactions"]) {
      if (t["raw"]["plaid_transaction_id"] != "post") continue;
      // The posted row carries over the user's deletion or the new category from the pending row.
      EXPECT_EQ(t["deleted"], c.deleted);
      if (!c.deleted) EXPECT_EQ(t["category"], "Groceries");
      if (!c.deleted) EXPECT_EQ(t["subcategory"], "Supermarket");
    }
  }
}

}  // namespace
}  // namespace dkt::desktop
