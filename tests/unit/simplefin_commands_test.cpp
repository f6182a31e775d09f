// The SimpleFIN commands through the dispatcher, against a loopback bridge, a real Secret
// Service and this build's month processor.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "processing/feeds/pending.hpp"
#include "processing/storage/folder_lock.hpp"
#include "src/simplefin/simplefin_apply.hpp"
#include "src/simplefin/simplefin_client.hpp"
#include "support/base64.hpp"
#include "support/keyring_desk.hpp"
#include "support/messages_mock.hpp"

namespace dkt::desktop {
namespace {

using nlohmann::json;
using testing::base64;
using testing::KeyringDesk;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

json save_token_args(const std::string& token) {
  return {{"args", {{"setup_token", token}}}};
}

json sf_tx(const std::string& id, std::int64_t posted, const std::string& amount) {
  return {{"id", id}, {"posted", posted}, {"amount", amount}, {"description", "Grocer " + id}};
}

constexpr std::int64_t kLastSecondOfJanuary2024 = 1706745599;

// Four accounts: two of one bank, one of another, one with no institution and no rows.
const json kFetchReply = {{"errors", {"Other Bank may need attention"}},
                          {"accounts",
                           {{{"id", "acc-a"},
                             {"name", "Chequing"},
                             {"currency", "CAD"},
                             {"balance", "100.00"},
                             {"org", {{"domain", "bank.example.com"}, {"name", "Bank Example"}}},
                             {"transactions",
                              {sf_tx("a1", kLastSecondOfJanuary2024, "-12.50"),
                               sf_tx("a2", kLastSecondOfJanuary2024 + 1, "-3.00")}}},
                            {{"id", "acc-o"},
                             {"name", "Savings"},
                             {"org", {{"domain", "other.example"}, {"name", "Other Bank"}}},
                             {"transactions", {sf_tx("o1", 1704067200, "50.00")}},
                             {"extra", true}},
                            {{"id", "acc-b"},
                             {"name", "Card"},
                             {"org", {{"domain", "bank.example.com"}}},
                             {"transactions", {sf_tx("b1", 1705000000, "-7.25")}}},
                            {{"id", "acc-u"}, {"name", "Loose"}, {"org", json::object()}}}}};

// A bridge on loopback: a claim path answering the access URL, and the accounts path.
struct Bridge {
  dkt::test::BankMock server;
  std::string access_url() const {
    return "http://bridge%20user:p%40ss@127.0.0.1:" + std::to_string(server.port()) + "/simplefin";
  }
  std::string setup_token() const { return base64(server.base_url() + "/claim/one-time"); }
};

// A bridge that answers the rows it knows whose posted time lies in the asked window, as
// bridges do, and keeps the windows it was asked for.
struct WindowBridge : Bridge {
  WindowBridge() {
    server.answer("/claim/one-time", 200, access_url());
    server.respond("/simplefin/accounts", [this](const dkt::test::BankMock::Seen& request) {
      std::int64_t start = 0, end = 0;
      std::sscanf(request.target.c_str(), "/simplefin/accounts?start-date=%ld&end-date=%ld", &start,
                  &end);
      std::lock_guard lock(mutex);
      starts.push_back(start);
      // A connection that needs attention lists its accounts without their rows.
      json rows = json::array();
      for (const auto& row : known)
        if (errors.empty() && row["posted"] >= start && row["posted"] <= end) rows.push_back(row);
      json reply = {{"errors", errors},
                    {"accounts",
                     {{{"id", "acc-w"},
                       {"name", "Chequing"},
                       {"org", {{"domain", "window.example"}}},
                       {"transactions", rows}}}}};
      return dkt::test::BankMock::Answer{200, reply.dump()};
    });
  }
  void learn(const json& row) {
    std::lock_guard lock(mutex);
    known.push_back(row);
  }
  // The rows it knows from now on.
  void know_only(const json& rows) {
    std::lock_guard lock(mutex);
    known = rows;
  }
  std::vector<std::int64_t> asked_starts() {
    std::lock_guard lock(mutex);
    return starts;
  }

  void say(const json& bridge_errors) {
    std::lock_guard lock(mutex);
    errors = bridge_errors;
  }

  std::mutex mutex;
  json known = json::array();
  json errors = json::array();
  std::vector<std::int64_t> starts;
};

// Live rows per SimpleFIN transaction id over every stored month.
std::map<std::string, int> live_simplefin_rows(const fs::path& data) {
  std::map<std::string, int> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "processed", ec)) {
    const json doc = json::parse(read_file(e.path()));
    for (const auto& t : doc["transactions"])
      if (!t.value("deleted", false)) ++ids[t["raw"]["simplefin_transaction_id"]];
  }
  return ids;
}

Instant stored_sync_time(const KeyringDesk& desk) {
  return *parse_rfc3339(desk.store()["items"][0]["last_synced_at"].get<std::string>());
}

constexpr std::int64_t kDay = 86'400;

TEST(SimplefinSyncStart, LooksBackThirtyDaysButNotPastTheFirstSyncsWindow) {
  const Instant now = *parse_rfc3339("2025-06-30T12:00:00Z");
  const std::int64_t now_s = unix_seconds(now);
  struct Case {
    std::optional<std::string> earliest;
    std::optional<std::int64_t> start;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"2025-06-30T11:00:00.5Z", now_s - 3600 - 30 * kDay},
      {"2025-06-01T12:00:00Z", now_s - 29 * kDay - 30 * kDay},
      {"2025-04-20T12:00:00Z", now_s - 90 * kDay},
      {"2025-04-01T12:00:00Z", now_s - 90 * kDay},
      // A sync older than the window still fetches from its own time.
      {"2025-03-01T12:00:00Z", now_s - 121 * kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.earliest.value_or("none"));
    std::optional<Instant> earliest;
    if (c.earliest) earliest = parse_rfc3339(*c.earliest);
    EXPECT_EQ(simplefin_sync_start(earliest, now), c.start);
  }
}

TEST(SimplefinSyncStart, ReachesBackAWeekBeforeThePendingRowsDayWithinTheNinetyDays) {
  const Instant now = *parse_rfc3339("2025-06-30T12:00:00Z");
  const std::optional<Instant> synced = parse_rfc3339("2025-06-29T12:00:00Z");
  const auto day = [](const std::string& date) {
    return unix_seconds(*parse_rfc3339(date + "T00:00:00Z"));
  };
  const std::int64_t look_back = unix_seconds(*synced) - 30 * kDay;
  EXPECT_EQ(simplefin_first_whole_day(now), "2025-04-02");
  struct Case {
    std::optional<std::string> pending;
    std::int64_t start;
  };
  const std::int64_t floor = unix_seconds(now) - 90 * kDay;
  for (const Case& c : std::vector<Case>{
           {std::nullopt, look_back},
           {"2025-05-10", day("2025-05-03")},
           // The week before it reaches back no further than the 90 days.
           {"2025-04-09", day("2025-04-02")},
           {"2025-04-08", floor},
           {"2025-04-02", floor},
           // Ninety days before now fall within its day: no window holds that day whole.
           {"2025-04-01", look_back},
           {"2025-06-06", day("2025-05-30")},
           {"2025-06-07", look_back},
       }) {
    SCOPED_TRACE(c.pending.value_or("none"));
    EXPECT_EQ(simplefin_sync_start(synced, now, c.pending), c.start);
  }
  // The first fetch asks for all 90 days in any case.
  EXPECT_EQ(simplefin_sync_start(std::nullopt, now, "2025-05-10"), std::nullopt);
}

TEST(KeyringSimplefin, ASyncFetchesAgainWhatTheBridgeLearnedAfterItsPostedTime) {
  KeyringDesk desk;
  WindowBridge bridge;
  const std::int64_t today = std::time(nullptr);
  bridge.learn(sf_tx("early", today - 10 * kDay, "-4.00"));
  desk.value("simplefin_save_token", save_token_args(bridge.setup_token()).dump());
  const Instant first_sync = stored_sync_time(desk);

  // The bridge hears of a charge posted an hour before that sync.
  bridge.learn(sf_tx("late", unix_seconds(first_sync) - 3600, "-9.00"));
  desk.value("simplefin_sync");
  auto starts = bridge.asked_starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], unix_seconds(first_sync) - 30 * kDay);
  EXPECT_EQ(live_simplefin_rows(desk.data),
            (std::map<std::string, int>{{"early", 1}, {"late", 1}}));
}

TEST(KeyringSimplefin, AnImportThatFailsEndsTheSyncAndTheNextSyncImportsEveryRowOnce) {
  KeyringDesk desk;
  WindowBridge bridge;
  const std::int64_t today = std::time(nullptr);
  bridge.learn(sf_tx("s1", today - 5 * kDay, "-4.00"));
  desk.value("simplefin_save_token", save_token_args(bridge.setup_token()).dump());
  bridge.learn(sf_tx("s2", today - 2 * kDay, "-6.50"));
  bridge.learn(sf_tx("s3", today - 3600, "-1.25"));
  const std::string stored_before = read_file(desk.data / "aggregators.json");
  size_t raw_before = 0;
  for (const auto& e : fs::recursive_directory_iterator(desk.data / "raw"))
    raw_before += e.is_regular_file();

  fs::rename(desk.data / "categories.json", desk.dir / "categories.json");
  EXPECT_EQ(desk.error("simplefin_sync"),
            "FileNotFoundError: [Errno 2] No such file or directory: '" +
                (desk.data / "categories.json").string() + "'");
  EXPECT_EQ(read_file(desk.data / "aggregators.json"), stored_before);
  size_t raw_after = 0;
  for (const auto& e : fs::recursive_directory_iterator(desk.data / "raw"))
    raw_after += e.is_regular_file();
  EXPECT_GT(raw_after, raw_before);

  fs::rename(desk.dir / "categories.json", desk.data / "categories.json");
  desk.value("simplefin_sync");
  auto starts = bridge.asked_starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2], starts[1]);
  EXPECT_EQ(live_simplefin_rows(desk.data),
            (std::map<std::string, int>{{"s1", 1}, {"s2", 1}, {"s3", 1}}));
}

TEST(KeyringSimplefin, TheSyncTimeIsWhenTheFetchWasSentNotWhenTheFolderFreedUp) {
  KeyringDesk desk;
  WindowBridge bridge;
  keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
  bridge.learn(sf_tx("t1", std::time(nullptr) - kDay, "-4.00"));

  // Another run holds the folder until a while after the fetch.
  auto held = std::make_unique<dkt::FolderLock>(desk.data, "dkt-process_month");
  std::atomic<bool> released = false;
  std::thread other_run([&] {
    for (int i = 0; i < 1000 && bridge.asked_starts().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
    held.reset();
  });
  desk.value("simplefin_sync");
  EXPECT_TRUE(released);
  other_run.join();

  auto fetch = bridge.server.requests("/simplefin/accounts");
  ASSERT_EQ(fetch.size(), 1u);
  const Instant synced = stored_sync_time(desk);
  EXPECT_LE(synced, fetch[0].at) << format_rfc3339(synced) << " after the request at "
                                 << format_rfc3339(fetch[0].at);
  EXPECT_EQ(live_simplefin_rows(desk.data), (std::map<std::string, int>{{"t1", 1}}));
}

TEST(KeyringSimplefin, BadSetupTokensAndClaimsAreRefusedAndStoreNothing) {
  KeyringDesk desk;
  Bridge bridge;
  dkt::test::RefusedPort refused;
  struct Case {
    std::string token;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "Setup token is empty"},
      {" \n\t", "Setup token is empty"},
      {"aHR0cHM6\nLy94", "Setup token is not valid base64"},
      {"aHR0cHM6Ly94eQ", "Setup token is not valid base64"},
      {base64("\xff\xfe\xfd"), "Setup token does not decode to UTF-8"},
      {base64("not a url"), "Decoded setup token is not a valid URL"},
      {base64("http://bridge.example/claim"), "Refusing a SimpleFIN claim URL that is not https"},
      {base64(refused.base_url() + "/claim"), "POST claim URL"},
      {base64(bridge.server.base_url() + "/claim/500"),
       "SimpleFIN claim failed: HTTP 500 Internal Server Error"},
      {base64(bridge.server.base_url() + "/claim/nonsense"), "Response is not a valid access URL"},
      {base64(bridge.server.base_url() + "/claim/plain-http"),
       "Refusing a SimpleFIN access URL that is not https"},
  };
  bridge.server.answer("/claim/500", 500, "https://u:p@bridge.example/simplefin");
  bridge.server.answer("/claim/nonsense", 200, "  sorry  ");
  bridge.server.answer("/claim/plain-http", 200, "http://u:p@bridge.example/simplefin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(desk.error("simplefin_save_token", save_token_args(c.token).dump()), c.message);
  }
  EXPECT_EQ(keychain_read(kSimplefinAccessUrlAccount), std::nullopt);
  EXPECT_FALSE(fs::exists(desk.data / "aggregators.json"));
}

TEST(KeyringSimplefin, ClaimStoresTheAccessUrlAndTheFetchFilesEachInstitutionByMonth) {
  KeyringDesk desk;
  Bridge bridge;
  bridge.server.answer("/claim/one-time", 200, "\n" + bridge.access_url() + "\n");
  bridge.server.answer("/simplefin/accounts", kFetchReply);

  const std::string current = month_key(utc_now());
  EXPECT_EQ(
      desk.call("simplefin_save_token", save_token_args("  " + bridge.setup_token() + "\n").dump())
          .value_json,
      R"({"ok":true,"institution_count":3,"account_count":4,"touched_months":)"
      R"(["2024-01","2024-02",")" +
          current + R"("],"errors":["Other Bank may need attention"]})");
  EXPECT_EQ(keychain_read(kSimplefinAccessUrlAccount), bridge.access_url());

  auto claim = bridge.server.requests("/claim/one-time");
  ASSERT_EQ(claim.size(), 1u);
  EXPECT_EQ(claim[0].method, "POST");
  EXPECT_EQ(claim[0].body, "");

  auto fetch = bridge.server.requests("/simplefin/accounts");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].method, "GET");
  EXPECT_EQ(fetch[0].header("Authorization"), "Basic " + base64("bridge user:p@ss"));
  const std::string& target = fetch[0].target;
  EXPECT_EQ(target.find("bridge"), std::string::npos) << target;
  EXPECT_EQ(target.find("p%40ss"), std::string::npos) << target;
  std::int64_t start = 0, end = 0;
  ASSERT_EQ(
      std::sscanf(target.c_str(), "/simplefin/accounts?start-date=%ld&end-date=%ld", &start, &end),
      2)
      << target;
  EXPECT_EQ(end - start, 7'776'000 + 86'400);
  EXPECT_LT(std::abs(start + 7'776'000 - static_cast<std::int64_t>(std::time(nullptr))), 120);

  // Files: one per institution and month, named after the institution.
  auto january = desk.raw_files("2024-01");
  ASSERT_EQ(january.size(), 2u);
  EXPECT_TRUE(january[0].starts_with("simplefin_simplefin_bank_example_com_")) << january[0];
  EXPECT_TRUE(january[1].starts_with("simplefin_simplefin_other_example_")) << january[1];
  auto bank_january = desk.raw_json("2024-01", january[0]);
  EXPECT_EQ(bank_january["errors"], json::array());
  // A reply with errors may lack rows the bridge could not reach, so its files name no window
  // a later run could take for a full listing.
  EXPECT_FALSE(bank_january.contains("fetch_window"));
  ASSERT_EQ(bank_january["accounts"].size(), 2u);
  EXPECT_EQ(bank_january["accounts"][0].dump(),
            R"({"id":"acc-a","name":"Chequing","currency":"CAD","balance":"100.00",)"
            R"("org":{"domain":"bank.example.com","name":"Bank Example","sfin-url":null},)"
            R"("transactions":[{"id":"a1","posted":1706745599,"amount":"-12.50",)"
            R"("description":"Grocer a1","payee":null,"memo":null,"pending":null}]})");
  EXPECT_EQ(bank_january["accounts"][1]["id"], "acc-b");
  EXPECT_EQ(bank_january["accounts"][1]["currency"], "");
  auto february = desk.raw_files("2024-02");
  ASSERT_EQ(february.size(), 1u);
  auto bank_february = desk.raw_json("2024-02", february[0]);
  ASSERT_EQ(bank_february["accounts"].size(), 1u);
  EXPECT_EQ(bank_february["accounts"][0]["transactions"][0]["id"], "a2");
  auto now_files = desk.raw_files(current);
  ASSERT_EQ(now_files.size(), 1u);
  EXPECT_TRUE(now_files[0].starts_with("simplefin_simplefin_unknown_")) << now_files[0];
  EXPECT_EQ(desk.raw_json(current, now_files[0])["accounts"][0]["transactions"], json::array());

  auto items = desk.store()["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["item_id"], "simplefin_bank_example_com");
  EXPECT_EQ(items[0]["institution_name"], "Bank Example");
  EXPECT_EQ(
      items[0]["accounts"],
      json::parse(R"([{"id": "acc-a", "name": "Chequing"}, {"id": "acc-b", "name": "Card"}])"));
  EXPECT_EQ(items[1]["institution_name"], "Other Bank");
  EXPECT_EQ(items[2]["item_id"], "simplefin_unknown");
  EXPECT_EQ(items[2]["institution_name"], "unknown");
  // A reply with errors may lack rows: no sync time yet, so the next window looks back 90 days.
  EXPECT_FALSE(items[0].contains("last_synced_at"));

  EXPECT_EQ(desk.month_rows("2024-01").size(), 3u);
  EXPECT_EQ(desk.month_rows("2024-02").size(), 1u);
  EXPECT_EQ(desk.value("simplefin_list_accounts").size(), 3u);
}

TEST(KeyringSimplefin, AChargeThatPostsChangedKeepsOneLiveRow) {
  KeyringDesk desk;
  Bridge bridge;
  keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
  auto reply = [](std::int64_t posted, const std::string& amount) {
    return json{{"accounts",
                 {{{"id", "acc-a"},
                   {"name", "Visa"},
                   {"org", {{"name", "Bank Example"}}},
                   {"transactions", {sf_tx("a1", posted, amount)}}}}}};
  };
  bridge.server.queue("/simplefin/accounts", reply(kLastSecondOfJanuary2024, "-18.25"));
  EXPECT_EQ(desk.value("simplefin_sync")["touched_months"], json({"2024-01"}));
  // It posts two days later with a tip.
  bridge.server.queue("/simplefin/accounts",
                      reply(kLastSecondOfJanuary2024 + 2 * 86'400, "-21.25"));
  EXPECT_EQ(desk.value("simplefin_sync")["touched_months"], json({"2024-02"}));

  auto live = [&desk](const std::string& month) {
    json rows = json::array();
    for (const auto& row : desk.month_rows(month))
      if (!row["deleted"].get<bool>()) rows.push_back(row["amount"]);
    return rows;
  };
  EXPECT_EQ(live("2024-01"), json::array());
  EXPECT_EQ(live("2024-02"), json({21.25}));
  auto expenses = [&desk](const std::string& month) {
    return json::parse(
        read_file(desk.data / "processed" / (month + ".json")))["summary"]["expense_total"];
  };
  EXPECT_EQ(expenses("2024-01"), 0.0);
  EXPECT_EQ(expenses("2024-02"), 21.25);
}

TEST(KeyringSimplefin, SyncFetchesFromTheEarliestSyncAndStatusReportsTheLatest) {
  KeyringDesk desk;
  Bridge bridge;
  EXPECT_EQ(desk.error("simplefin_sync"), "SimpleFIN is not connected");
  keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
  save_aggregator_state(
      {KeyringDesk::record(AggregatorKind::plaid, "plaid-1", "2023-01-01T00:00:00Z"),
       KeyringDesk::record(AggregatorKind::simplefin, "simplefin_late", "2024-06-01T00:00:00.9Z"),
       KeyringDesk::record(AggregatorKind::simplefin, "simplefin_early", "2024-05-01T00:00:00Z")},
      desk.data);
  const std::string before = read_file(desk.data / "aggregators.json");
  bridge.server.answer("/simplefin/accounts", {{"accounts", json::array()}});

  EXPECT_EQ(desk.value("simplefin_sync"), json({{"ok", true},
                                                {"institution_count", 0},
                                                {"account_count", 0},
                                                {"touched_months", json::array()}}));
  auto target = bridge.server.requests("/simplefin/accounts")[0].target;
  EXPECT_TRUE(target.starts_with("/simplefin/accounts?start-date=1714521600&end-date=")) << target;
  EXPECT_EQ(read_file(desk.data / "aggregators.json"), before);
  EXPECT_FALSE(fs::exists(desk.data / "raw"));

  EXPECT_EQ(desk.call("simplefin_get_status").value_json,
            R"({"configured":true,"item_id":"simplefin_late","institution_count":2,)"
            R"("account_count":2,"last_synced_at":"2024-06-01T00:00:00.900Z"})");
  change_config(desk.config, [](AppConfig& c) { c.data_folder.reset(); });
  EXPECT_EQ(desk.value("simplefin_get_status"), json({{"configured", false},
                                                      {"item_id", nullptr},
                                                      {"institution_count", 0},
                                                      {"account_count", 0},
                                                      {"last_synced_at", nullptr}}));
  for (const char* command :
       {"simplefin_sync", "simplefin_list_accounts", "simplefin_disconnect"}) {
    EXPECT_EQ(desk.error(command), "data folder not set yet") << command;
  }
}

TEST(KeyringSimplefin, FetchFailuresNameTheStepAndAFailedFirstFetchKeepsTheConnection) {
  KeyringDesk desk;
  Bridge bridge;
  dkt::test::RefusedPort refused;
  const std::string bridge_url = bridge.server.base_url() + "/simplefin";
  struct Case {
    std::string url;
    int status;
    std::string body;
    std::string message;
  };
  const json no_org = {{"accounts", {{{"id", "a"}, {"name", "n"}}}}};
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const json float_posted = {
      {"accounts",
       {{{"id", "a"},
         {"name", "n"},
         {"org", json::object()},
         {"transactions",
          {{{"id", "t"}, {"posted", 1.5}, {"amount", "1"}, {"description", "d"}}}}}}}};
  const std::vector<Case> cases = {
      {"not a url", 200, "", "parse access URL"},
      {"mailto:bridge@example.com", 200, "", "access URL cannot be base"},
      {"http://u:p@bridge.example/simplefin", 200, "",
       "Refusing a SimpleFIN access URL that is not https"},
      {refused.base_url() + "/simplefin", 200, "", "GET SimpleFIN accounts"},
      {bridge_url, 403, "{}", "SimpleFIN fetch failed: HTTP 403 Forbidden"},
      {bridge_url, 200, "{}", "parse SimpleFIN JSON"},
      {bridge_url, 200, "not json", "parse SimpleFIN JSON"},
      {bridge_url, 200, no_org.dump(), "parse SimpleFIN JSON"},
      {bridge_url, 200, float_posted.dump(), "parse SimpleFIN JSON"},
      {bridge_url, 200, R"({"accounts": [], "accounts": []})", "parse SimpleFIN JSON"},
      {bridge_url, 200, R"({"accounts": [], "extra": )" + deep + "}", "parse SimpleFIN JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.body);
    keychain_write(kSimplefinAccessUrlAccount, c.url);
    bridge.server.answer("/simplefin/accounts", c.status, c.body);
    EXPECT_EQ(desk.error("simplefin_sync"), c.message);
  }

  keychain_delete(kSimplefinAccessUrlAccount);
  bridge.server.answer("/claim/one-time", 200, bridge.access_url());
  bridge.server.answer("/simplefin/accounts", 500, "down");
  EXPECT_EQ(desk.error("simplefin_save_token", save_token_args(bridge.setup_token()).dump()),
            "SimpleFIN fetch failed: HTTP 500 Internal Server Error");
  EXPECT_EQ(keychain_read(kSimplefinAccessUrlAccount), bridge.access_url());
  EXPECT_EQ(desk.value("simplefin_get_status")["configured"], true);
  EXPECT_EQ(desk.value("simplefin_get_status")["institution_count"], 0);
}

TEST(KeyringSimplefin, DisconnectForgetsTheUrlAndTheInstitutionsButKeepsPlaid) {
  KeyringDesk desk;
  keychain_write(kSimplefinAccessUrlAccount, "https://u:p@bridge.example/simplefin");
  save_aggregator_state({KeyringDesk::record(AggregatorKind::simplefin, "simplefin_a"),
                         KeyringDesk::record(AggregatorKind::plaid, "plaid-1"),
                         KeyringDesk::record(AggregatorKind::simplefin, "simplefin_b")},
                        desk.data);
  write_file(desk.data / "raw" / "2024-01" / "simplefin_simplefin_a_2024-01-31T120000.json", "{}");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(desk.value("simplefin_disconnect"), nullptr);
    EXPECT_EQ(keychain_read(kSimplefinAccessUrlAccount), std::nullopt);
    auto items = desk.store()["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["item_id"], "plaid-1");
  }
  EXPECT_TRUE(fs::exists(desk.data / "raw" / "2024-01"));
}

TEST(SimplefinApplyFetch, AnImportThatFailsKeepsTheSyncTimeAndTheRepeatImportsEachRowOnce) {
  testing::ConnectorDesk desk;
  ItemRecord record;
  record.aggregator = AggregatorKind::simplefin;
  record.item_id = "simplefin_bank_example";
  record.institution_name = "Bank";
  record.last_synced_at = parse_rfc3339("2024-01-02T00:00:00Z");
  record.connected_at = *parse_rfc3339("2024-01-01T00:00:00Z");
  save_aggregator_state({record}, desk.data);
  const std::string stored_before = read_file(desk.data / "aggregators.json");
  const json reply = {{"accounts",
                       {{{"id", "acc-a"},
                         {"name", "Chequing"},
                         {"org", {{"domain", "bank.example"}}},
                         {"transactions", {sf_tx("a1", kLastSecondOfJanuary2024, "-12.50")}}}}}};
  const auto accounts = parse_simplefin_response(reply.dump())->accounts;

  const SidecarPaths working = desk.sidecars;
  desk.sidecars.sidecar_dir = desk.dir / "no-sidecars";
  EXPECT_NE(testing::error_of([&] {
              simplefin_apply_fetch(desk.app, desk.sidecars, desk.data, accounts, utc_now());
            }),
            "<no error>");
  EXPECT_EQ(read_file(desk.data / "aggregators.json"), stored_before);

  // The next sync starts from the kept time and brings the same rows again.
  desk.sidecars = working;
  simplefin_apply_fetch(desk.app, desk.sidecars, desk.data, accounts, utc_now());
  auto items = desk.store()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_GT(items[0]["last_synced_at"].get<std::string>(), "2025");
  EXPECT_EQ(items[0]["connected_at"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(desk.raw_files("2024-01").size(), 2u);
  std::map<std::string, int> ids;
  const json january = json::parse(read_file(desk.data / "processed" / "2024-01.json"));
  for (const auto& t : january["transactions"]) ++ids[t["raw"]["simplefin_transaction_id"]];
  EXPECT_EQ(ids, (std::map<std::string, int>{{"a1", 1}}));
}

TEST(SimplefinApplyFetch, AFetchWithinTheSameSecondComesAfterTheEarlierFetchsFilesInEveryFolder) {
  testing::ConnectorDesk desk;
  auto apply = [&](const std::string& posted, const std::string& amount, Instant at) {
    const json reply = {
        {"accounts",
         {{{"id", "acc-a"},
           {"name", "Visa"},
           {"org", {{"domain", "bank.example"}}},
           {"transactions",
            {sf_tx("c1", unix_seconds(*parse_rfc3339(posted + "T12:00:00Z")), amount)}}}}}};
    simplefin_apply_fetch(desk.app, desk.sidecars, desk.data,
                          parse_simplefin_response(reply.dump())->accounts, at);
  };
  const Instant second = *parse_rfc3339("2025-11-03T08:00:00.100Z");
  apply("2025-10-30", "-18.25", second - std::chrono::hours(24));
  // Within one second, the charge moves to November, then back to October with a tip.
  apply("2025-11-02", "-18.25", second);
  apply("2025-10-31", "-21.25", second + std::chrono::milliseconds(500));
  EXPECT_EQ(
      desk.raw_files("2025-10"),
      (std::vector<std::string>{"simplefin_simplefin_bank_example_2025-11-02T080000.json",
                                "simplefin_simplefin_bank_example_2025-11-03T080000-2.json"}));
  const std::vector<std::string> later = {"2025-10-31 21.25"};
  EXPECT_EQ(desk.live_then_in_one_run(), std::make_pair(later, later));
}

TEST(KeyringSimplefin, AMonthThatCannotBeReadFailsTheSyncAndTheNextSyncStoresItsRows) {
  KeyringDesk desk;
  WindowBridge bridge;
  keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
  // The last sync was 40 days ago; the bridge learns late of rows posted a day before it.
  const std::int64_t now = std::time(nullptr);
  const auto synced_40_days_ago = [&desk, now] {
    save_aggregator_state(
        {KeyringDesk::record(AggregatorKind::simplefin, "simplefin_window_example",
                             format_rfc3339(Instant(std::chrono::seconds(now - 40 * kDay))))},
        desk.data);
  };
  const std::int64_t posted = now - 41 * kDay;
  const std::string month = *month_of_unix_seconds(posted);
  bridge.learn(sf_tx("m0", posted, "-4.00"));
  synced_40_days_ago();
  desk.value("simplefin_sync");
  synced_40_days_ago();
  bridge.learn(sf_tx("m1", posted + 1, "-6.50"));
  bridge.learn(sf_tx("m2", posted + 2, "-1.25"));
  const fs::path stored_month = desk.data / "processed" / (month + ".json");
  const std::string stored = read_file(stored_month);
  const std::string store_before = read_file(desk.data / "aggregators.json");

  // Cut short, as a full disk once left it.
  write_file(stored_month, stored.substr(0, stored.size() / 2));
  const std::string error = desk.error("simplefin_sync");
  EXPECT_TRUE(error.starts_with("existing processed/" + month + ".json could not be read: "))
      << error;
  EXPECT_EQ(read_file(desk.data / "aggregators.json"), store_before);

  write_file(stored_month, stored);
  desk.value("simplefin_sync");
  auto starts = bridge.asked_starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2], starts[1]);
  EXPECT_EQ(live_simplefin_rows(desk.data),
            (std::map<std::string, int>{{"m0", 1}, {"m1", 1}, {"m2", 1}}));
}

TEST(KeyringSimplefin, BridgeErrorsAreAnsweredAndKeepTheWindowOverTheBrokenTime) {
  KeyringDesk desk;
  WindowBridge bridge;
  keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
  const std::int64_t now = std::time(nullptr);
  const std::string last_good = format_rfc3339(Instant(std::chrono::seconds(now - 50 * kDay)));
  save_aggregator_state(
      {KeyringDesk::record(AggregatorKind::simplefin, "simplefin_window_example", last_good)},
      desk.data);

  // The connection needs the user: the bridge says so, and sends no rows.
  bridge.say({"Window Bank: connection needs attention"});
  EXPECT_EQ(desk.call("simplefin_sync").value_json,
            R"({"ok":true,"institution_count":1,"account_count":1,"touched_months":[")" +
                month_key(utc_now()) +
                R"("],"errors":["Window Bank: connection needs attention"]})");
  EXPECT_EQ(desk.store()["items"][0]["last_synced_at"], last_good);

  // Mended, it delivers the backlog.
  bridge.say(json::array());
  bridge.learn(sf_tx("b40", now - 40 * kDay, "-40.00"));
  bridge.learn(sf_tx("b45", now - 45 * kDay, "-45.00"));
  EXPECT_FALSE(desk.value("simplefin_sync").contains("errors"));
  EXPECT_EQ(live_simplefin_rows(desk.data), (std::map<std::string, int>{{"b40", 1}, {"b45", 1}}));
  EXPECT_NE(desk.store()["items"][0]["last_synced_at"], last_good);
}

TEST(KeyringSimplefin, APendingRowAReplyWithErrorsDoesNotListStaysLive) {
  KeyringDesk desk;
  WindowBridge bridge;
  keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
  json pending = sf_tx("p1", std::time(nullptr) - kDay, "-8.00");
  pending["pending"] = true;
  bridge.learn(pending);
  // How many raw files name their fetch's window, and how many do not.
  auto windows = [&] {
    std::pair<int, int> named{0, 0};
    for (const auto& e : fs::recursive_directory_iterator(desk.data / "raw"))
      if (e.is_regular_file())
        ++(json::parse(read_file(e.path())).contains("fetch_window") ? named.first : named.second);
    return named;
  };
  desk.value("simplefin_sync");
  ASSERT_EQ(live_simplefin_rows(desk.data), (std::map<std::string, int>{{"p1", 1}}));
  EXPECT_EQ(windows(), std::make_pair(1, 0));

  bridge.say({"Window Bank: connection needs attention"});
  desk.value("simplefin_sync");
  EXPECT_EQ(live_simplefin_rows(desk.data), (std::map<std::string, int>{{"p1", 1}}));
  EXPECT_EQ(windows(), std::make_pair(1, 1));

  // Mended, the bridge lists it again: still one row.
  bridge.say(json::array());
  desk.value("simplefin_sync");
  EXPECT_EQ(live_simplefin_rows(desk.data), (std::map<std::string, int>{{"p1", 1}}));
}

TEST(KeyringSimplefin, APendingRowAFetchLeftOutIsLiveAgainOnceANewerFetchListsIt) {
  KeyringDesk desk;
  WindowBridge bridge;
  keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
  json pending = sf_tx("p1", std::time(nullptr) - kDay, "-8.00");
  pending["pending"] = true;
  bridge.learn(pending);
  desk.value("simplefin_sync");
  bridge.know_only(json::array());
  desk.value("simplefin_sync");
  EXPECT_EQ(live_simplefin_rows(desk.data), (std::map<std::string, int>{}));

  bridge.learn(pending);
  desk.value("simplefin_sync");
  EXPECT_EQ(live_simplefin_rows(desk.data), (std::map<std::string, int>{{"p1", 1}}));
}

double expenses_of(const fs::path& data, const std::string& month) {
  return json::parse(read_file(data / "processed" / (month + ".json")))["summary"]["expense_total"];
}

void sync_time_set_back(const KeyringDesk& desk, std::int64_t to) {
  save_aggregator_state({KeyringDesk::record(AggregatorKind::simplefin, "simplefin_window_example",
                                             format_rfc3339(Instant(std::chrono::seconds(to))))},
                        desk.data);
}

TEST(KeyringSimplefin, APendingRowOfAnEarlierMonthThatAFetchNoLongerListsIsSetOut) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t month_start =
      unix_seconds(*parse_rfc3339(*month_of_unix_seconds(now) + "-01T00:00:00Z"));
  // At noon of the previous month's last day.
  const std::int64_t posted = month_start - kDay / 2;
  const std::string earlier = *month_of_unix_seconds(posted);
  for (bool rows_this_month : {false, true}) {
    SCOPED_TRACE(rows_this_month ? "rows only this month" : "its account listed with no rows");
    KeyringDesk desk;
    WindowBridge bridge;
    keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
    json pending = sf_tx("p1", posted, "-18.25");
    pending["pending"] = true;
    bridge.learn(pending);
    desk.value("simplefin_sync");
    ASSERT_EQ(live_simplefin_rows(desk.data), (std::map<std::string, int>{{"p1", 1}}));

    // The bridge drops it; the next window covers its day.
    bridge.know_only(rows_this_month ? json::array({sf_tx("n1", (month_start + now) / 2, "-4.00")})
                                     : json::array());
    sync_time_set_back(desk, now - 5 * kDay);
    desk.value("simplefin_sync");
    const std::map<std::string, int> left =
        rows_this_month ? std::map<std::string, int>{{"n1", 1}} : std::map<std::string, int>{};
    EXPECT_EQ(live_simplefin_rows(desk.data), left);
    EXPECT_EQ(expenses_of(desk.data, earlier), 0.0);
  }
}

// A pending charge of 35 days ago, which the first sync stored.
struct OldPendingCharge {
  OldPendingCharge() {
    keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
    pending["pending"] = true;
    bridge.learn(pending);
    desk.value("simplefin_sync");
  }
  KeyringDesk desk;
  WindowBridge bridge;
  const std::int64_t posted = std::time(nullptr) - 35 * kDay;
  json pending = sf_tx("p1", posted, "-18.25");
};

TEST(KeyringSimplefin, TheWindowReachesBackToAPendingRowUntilTheBridgeNoLongerListsIt) {
  OldPendingCharge charge;
  // It posts under a new id, ten days later.
  charge.bridge.know_only(json::array({sf_tx("p2", charge.posted + 10 * kDay, "-18.25")}));
  charge.desk.value("simplefin_sync");
  auto starts = charge.bridge.asked_starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], (charge.posted / kDay - kPostedDaysBefore) * kDay);
  EXPECT_EQ(live_simplefin_rows(charge.desk.data), (std::map<std::string, int>{{"p2", 1}}));
}

// The expenses of every stored month together.
double all_expenses(const fs::path& data) {
  double total = 0;
  for (const auto& e : fs::directory_iterator(data / "processed"))
    total += json::parse(read_file(e.path()))["summary"]["expense_total"].get<double>();
  return total;
}

TEST(KeyringSimplefin, AHoldThatPostsDatedTheDayBeforeItBeganStillCounts) {
  for (const char* posted_id : {"p1", "p2"}) {
    SCOPED_TRACE(posted_id);
    OldPendingCharge hold;
    hold.bridge.know_only(json::array({sf_tx(posted_id, hold.posted - kDay, "-18.25")}));
    hold.desk.value("simplefin_sync");
    const auto starts = hold.bridge.asked_starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], (hold.posted / kDay - kPostedDaysBefore) * kDay);
    EXPECT_EQ(live_simplefin_rows(hold.desk.data), (std::map<std::string, int>{{posted_id, 1}}));
    EXPECT_EQ(all_expenses(hold.desk.data), 18.25);
  }
}

TEST(KeyringSimplefin, APendingChargeThatPostsUnderANewIdHandsTheUsersEditOn) {
  const std::int64_t now = std::time(nullptr);
  for (const char* edit : {"recat_transaction", "delete_transaction"}) {
    SCOPED_TRACE(edit);
    KeyringDesk desk;
    WindowBridge bridge;
    keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
    json pending = sf_tx("p1", now - 3 * kDay, "-18.25");
    pending["description"] = "STARBUCKS";
    pending["pending"] = true;
    bridge.learn(pending);
    desk.value("simplefin_sync");
    const std::string month = *month_of_unix_seconds(now - 3 * kDay);
    json args = {{"month", month}, {"tx_id", desk.month_rows(month)[0]["id"]}};
    if (edit == std::string("recat_transaction")) {
      args["category"] = "Groceries";
      args["subcategory"] = "Supermarket";
      args["update_cache"] = false;
    }
    ASSERT_TRUE(desk.call(edit, json{{"args", args}}.dump()).ok);

    // It posts a day later with a tip, under a new id.
    json posted = sf_tx("p2", now - 2 * kDay, "-21.25");
    posted["description"] = "STARBUCKS";
    bridge.know_only(json::array({posted}));
    desk.value("simplefin_sync");
    const std::string posted_month = *month_of_unix_seconds(now - 2 * kDay);
    int rows = 0;
    for (const auto& t : desk.month_rows(posted_month)) {
      if (t["raw"]["simplefin_transaction_id"] != "p2") continue;
      ++rows;
      EXPECT_EQ(t["deleted"], edit == std::string("delete_transaction"));
      if (edit == std::string("recat_transaction")) EXPECT_EQ(t["category"], "Groceries");
    }
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(all_expenses(desk.data), edit == std::string("recat_transaction") ? 21.25 : 0.0);
  }
}

TEST(KeyringSimplefin, APendingRowOneFetchMissedIsLiveAgainAtTheNext) {
  OldPendingCharge charge;
  // One fetch, whose window covers it, misses it.
  charge.bridge.know_only(json::array());
  sync_time_set_back(charge.desk, std::time(nullptr) - 10 * kDay);
  charge.desk.value("simplefin_sync");
  ASSERT_EQ(live_simplefin_rows(charge.desk.data), (std::map<std::string, int>{}));

  charge.bridge.learn(charge.pending);
  charge.desk.value("simplefin_sync");
  auto starts = charge.bridge.asked_starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2], (charge.posted / kDay - kPostedDaysBefore) * kDay);
  EXPECT_EQ(live_simplefin_rows(charge.desk.data), (std::map<std::string, int>{{"p1", 1}}));
}

TEST(KeyringSimplefin, TwoSyncsInOneSecondKeepTheLaterForm) {
  const auto reply = [](const std::string& posted, const std::string& amount) {
    return json{{"accounts",
                 {{{"id", "acc-a"},
                   {"name", "Visa"},
                   {"org", {{"domain", "bank.example"}}},
                   {"transactions",
                    {sf_tx("c1", unix_seconds(*parse_rfc3339(posted + "T12:00:00Z")), amount)}}}}}};
  };
  KeyringDesk desk;
  Bridge bridge;
  keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
  // The charge moves to November, then back to October with a tip.
  bridge.server.queue("/simplefin/accounts", reply("2025-10-30", "-18.25"));
  bridge.server.queue("/simplefin/accounts", reply("2025-11-02", "-18.25"));
  bridge.server.queue("/simplefin/accounts", reply("2025-10-31", "-21.25"));
  testing::sync_then_twice_in_one_second([&desk] { desk.value("simplefin_sync"); });
  const std::vector<std::string> later = {"2025-10-31 21.25"};
  EXPECT_EQ(desk.live_then_in_one_run(), std::make_pair(later, later));
}

// After the import, or while it runs: nothing is made at the drive's place.
TEST(KeyringSimplefin, ADrivePulledDuringOrAfterTheImportFailsTheSyncAndTheNextStoresItsRowsOnce) {
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "during the import" : "after the import");
    KeyringDesk desk;
    WindowBridge bridge;
    keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
    const std::int64_t today = std::time(nullptr);
    bridge.learn(sf_tx("d1", today - 5 * kDay, "-4.00"));
    desk.value("simplefin_sync");
    bridge.learn(sf_tx("d2", today - 3600, "-6.50"));
    const std::string stored_before = read_file(desk.data / "aggregators.json");
    const std::map<std::string, int> each_once = {{"d1", 1}, {"d2", 1}}, first = {{"d1", 1}};

    const fs::path away = desk.dir / "away";
    if (during) {
      desk.pull_the_drive_during_the_import(away);
    } else {
      desk.pull_the_drive_after_the_import(away);
    }
    EXPECT_EQ(desk.error("simplefin_sync"), testing::missing_folder_message(desk.data));
    EXPECT_FALSE(fs::exists(desk.data));
    // Rows stored before the drive went stay; the sync time was not stored.
    EXPECT_EQ(live_simplefin_rows(away), during ? first : each_once);
    EXPECT_EQ(read_file(away / "aggregators.json"), stored_before);

    // The drive is back.
    fs::rename(away, desk.data);
    desk.use_real_sidecars();
    desk.value("simplefin_sync");
    auto starts = bridge.asked_starts();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[2], starts[1]);
    EXPECT_EQ(live_simplefin_rows(desk.data), each_once);
    EXPECT_NE(read_file(desk.data / "aggregators.json"), stored_before);
  }
}

TEST(KeyringSimplefin, ASyncIntoAMissingFolderFetchesNothingAndTheNextSyncStoresItsRows) {
  KeyringDesk desk;
  WindowBridge bridge;
  keychain_write(kSimplefinAccessUrlAccount, bridge.access_url());
  bridge.learn(sf_tx("g1", std::time(nullptr) - kDay, "-4.00"));
  // Its drive is not mounted.
  const fs::path away = desk.dir / "away";
  fs::rename(desk.data, away);
  EXPECT_EQ(desk.error("simplefin_sync"),
            "data folder " + desk.data.string() +
                " is missing: reconnect the drive it is on, or choose the folder again");
  EXPECT_FALSE(fs::exists(desk.data));
  EXPECT_TRUE(bridge.asked_starts().empty());

  fs::rename(away, desk.data);
  desk.value("simplefin_sync");
  EXPECT_EQ(live_simplefin_rows(desk.data), (std::map<std::string, int>{{"g1", 1}}));
}

}  // namespace
}  // namespace dkt::desktop
