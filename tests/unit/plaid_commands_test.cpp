// The Plaid commands through the dispatcher, against loopback stand-ins for Plaid, a real
// Secret Service and this build's month processor.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "support/keyring_desk.hpp"
#include "support/small_file_system.hpp"

namespace dkt::desktop {
namespace {

using nlohmann::json;
using testing::KeyringDesk;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Builds one Plaid transaction object on account "acc-1" that is never pending. Tests change only
// the id, the date, the amount and the merchant name.
json tx(const std::string& id, const std::string& date, double amount,
        const std::string& name = "Corner Store") {
  return {{"transaction_id", id}, {"account_id", "acc-1"}, {"date", date},
          {"amount", amount},     {"name", name},          {"pending", false}};
}

// Builds one /transactions/sync answer. When `more` is true the answer sets has_more, and the sync
// must ask again, sending `cursor` as the next request's cursor.
json page(json added, json modified, json removed, const std::string& cursor, bool more) {
  return {{"added", added},
          {"modified", modified},
          {"removed", removed},
          {"next_cursor", cursor},
          {"has_more", more}};
}

// An answer with nothing added, modified or removed and no further page; the sync is expected to
// store `cursor` as the item's new cursor.
json no_changes(const std::string& cursor) {
  return page(json::array(), json::array(), json::array(), cursor, false);
}

// Two accounts as /accounts/get returns them. The first has every field; the second has a null
// mask and no subtype, which the exchange test expects the stored record to leave out.
const json kAccounts = {{"accounts",
                         {{{"account_id", "acc-1"},
                           {"name", "Everyday Chequing"},
                           {"mask", "0042"},
                           {"subtype", "checking"},
                           {"balances", {{"current", 10}}}},
                          {{"account_id", "acc-2"}, {"name", "Card"}, {"mask", nullptr}}}}};

// Answers /transactions/sync by cursor, as Plaid does: `rows` from no cursor, then nothing.
void answer_by_cursor(dkt::test::BankMock& plaid, const json& rows) {
  // The lambda captures `rows` by value, so the answer stays valid after the caller's array is
  // gone.
  plaid.respond("/transactions/sync", [rows](const dkt::test::BankMock::Seen& request) {
    const json call = request.json();
    // A request without a cursor is a download from scratch and always gets the rows with cursor
    // "c1". Any request with a cursor gets no changes and its own cursor back. A retry after a
    // failed import therefore sees the same rows again.
    if (!call.contains("cursor"))
      return dkt::test::BankMock::Answer{
          200, page(rows, json::array(), json::array(), "c1", false).dump()};
    return dkt::test::BankMock::Answer{200, no_changes(call["cursor"]).dump()};
  });
}

// Answers /transactions/sync by cursor: `steps[k]` to the k-th cursor (none first, then
// "c1", "c2", …), each answer naming the next; nothing new after the last. A step is the list
// of added rows, or {"added", "modified"}.
void answer_in_steps(dkt::test::BankMock& plaid, const std::vector<json>& steps) {
  plaid.respond("/transactions/sync", [steps](const dkt::test::BankMock::Seen& request) {
    const json call = request.json();
    size_t k = 0;
    // Cursors have the form "c<k>": substr(1) drops the "c" and stoul reads k, so "c2" gives 2.
    // Any other cursor form makes stoul throw inside the answer.
    if (call.contains("cursor")) k = std::stoul(call["cursor"].get<std::string>().substr(1));
    // The next cursor is clamped at steps.size(). With two steps the cursors run none → "c1" →
    // "c2" → "c2", so once the steps are used up the final cursor repeats.
    const std::string next = "c" + std::to_string(std::min(k + 1, steps.size()));
    // Past the last step, the step is an empty array, which means nothing is added or modified.
    const json step = k < steps.size() ? steps[k] : json::array();
    // An object step carries both lists. An array step is the added list alone, and modified stays
    // empty.
    const json added = step.is_object() ? step["added"] : step;
    const json modified = step.is_object() ? step["modified"] : json::array();
    return dkt::test::BankMock::Answer{200,
                                       page(added, modified, json::array(), next, false).dump()};
  });
}

// Live rows per Plaid transaction id over every stored month.
std::map<std::string, int> live_plaid_rows(const fs::path& data) {
  // Counts, for each Plaid transaction id, the rows that are not deleted in every processed month
  // document.
  std::map<std::string, int> ids;
  // With the error_code overload, a missing processed folder gives no iterations instead of
  // throwing, so a data folder with no months counts as no rows.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "processed", ec)) {
    const json doc = json::parse(read_file(e.path()));
    // A row without a "deleted" key counts as live. An id stored twice maps to 2, which is how the
    // tests catch duplicate imports.
    for (const auto& t : doc["transactions"])
      if (!t.value("deleted", false)) ++ids[t["raw"]["plaid_transaction_id"]];
  }
  return ids;
}

// Reads the settings as they were written to disk, not the in-memory config, so tests check what
// was actually persisted.
json settings_file(const KeyringDesk& desk) {
  return json::parse(read_file(desk.config.path));
}

TEST(KeyringPlaidCredentials, SaveChecksWithPlaidThenStoresTheTrimmedValues) {
  struct Case {
    std::optional<std::string> env;
    bool sandbox;
  };
  // Only the exact lower-case "sandbox" selects the sandbox. "Sandbox" and an absent env both go
  // to production.
  for (const Case& c : {Case{"sandbox", true}, Case{"Sandbox", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.env.value_or("<absent>"));
    KeyringDesk desk;
    dkt::test::BankMock& host = c.sandbox ? desk.sandbox : desk.production;
    // The save checks the credentials with one institution lookup. Only the fact that it succeeds
    // matters; the institution name is not stored.
    host.answer("/institutions/get_by_id", {{"institution", {{"name", "Test Bank"}}}});
    // Leading and trailing spaces, tabs and newlines must all be trimmed before the values are
    // sent or stored.
    json args = {{"client_id", "  abc  "}, {"secret", "\tshh-1 \n"}};
    if (c.env) args["env"] = *c.env;
    // A successful save returns a null value.
    EXPECT_EQ(desk.value("plaid_save_credentials", json({{"args", args}}).dump()), nullptr);

    // Exactly one check request reaches the host that `env` chose.
    auto seen = host.requests("/institutions/get_by_id");
    ASSERT_EQ(seen.size(), 1u);
    // The check request carries the trimmed values, with its keys in sorted order, and asks for
    // country "US" only.
    EXPECT_EQ(seen[0].body,
              R"({"client_id":"abc","country_codes":["US"],"institution_id":"ins_109508",)"
              R"("secret":"shh-1"})");
    EXPECT_EQ(settings_file(desk)["plaid_client_id"], "abc");
    EXPECT_EQ(settings_file(desk)["plaid_env"], c.sandbox ? "sandbox" : "production");
    // The secret goes to the keychain. The settings file holds only the client id and the env.
    EXPECT_EQ(keychain_read(kPlaidSecretAccount), "shh-1");
    // Credentials with no linked items give a status of zero items and a null last sync time.
    EXPECT_EQ(desk.value("plaid_get_status"), json({{"configured", true},
                                                    {"env", c.sandbox ? "sandbox" : "production"},
                                                    {"item_count", 0},
                                                    {"last_synced_at", nullptr}}));
  }
}

TEST(KeyringPlaidCredentials, ARefusedOrBlankSaveLeavesSettingsAndKeychainAsTheyWere) {
  KeyringDesk desk;
  // The false argument selects production, which is why the refusal below is set up on the
  // production host.
  desk.plaid_credentials("old-client", "old-secret", false);
  // The config is saved first, so `before` holds a real settings file to compare against later.
  save_config(desk.config);
  const std::string before = read_file(desk.config.path);

  // Plaid's error_message becomes the command's error text unchanged.
  desk.production.answer("/institutions/get_by_id", 400,
                         R"({"error_message": "invalid client_id or secret provided"})");
  EXPECT_EQ(desk.error("plaid_save_credentials",
                       R"({"args": {"client_id": "new", "secret": "new-secret"}})"),
            "invalid client_id or secret provided");
  // A client id of a single space and a secret made only of a non-ASCII space both count as blank
  // after trimming.
  for (const char* args : {R"({"args": {"client_id": " ", "secret": "s"}})",
                           R"({"args": {"client_id": "c", "secret": "\u3000"}})"}) {
    // Blank input is refused with this message before any request goes out.
    EXPECT_EQ(desk.error("plaid_save_credentials", args), "client_id and secret are required");
  }
  // Only the refused save reached Plaid; neither blank save sent a request.
  EXPECT_EQ(desk.production.requests().size(), 1u);
  // The refusal and the blank saves left the settings file byte for byte as it was, and the old
  // secret is still in the keychain.
  EXPECT_EQ(read_file(desk.config.path), before);
  EXPECT_EQ(keychain_read(kPlaidSecretAccount), "old-secret");
}

TEST(KeyringPlaidCredentials, StatusCountsPlaidRecordsAndNeedsADataFolder) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  // Two Plaid records, one of which has never synced, and one SimpleFIN record with a later sync
  // time that must not count.
  save_aggregator_state(
      {KeyringDesk::record(AggregatorKind::plaid, "p-never"),
       KeyringDesk::record(AggregatorKind::plaid, "p-synced", "2025-03-01T10:00:00.5+01:00"),
       KeyringDesk::record(AggregatorKind::simplefin, "s", "2025-06-01T00:00:00Z")},
      desk.data);
  // item_count counts only the Plaid records. last_synced_at is the Plaid sync time converted to
  // UTC with milliseconds, so 10:00:00.5+01:00 becomes 09:00:00.500Z.
  EXPECT_EQ(desk.value("plaid_get_status"), json({{"configured", true},
                                                  {"env", "sandbox"},
                                                  {"item_count", 2},
                                                  {"last_synced_at", "2025-03-01T09:00:00.500Z"}}));
  // Comparing the raw JSON text checks the key order and number format as the caller receives
  // them.
  EXPECT_EQ(desk.call("plaid_get_status").value_json,
            R"({"configured":true,"env":"sandbox","item_count":2,)"
            R"("last_synced_at":"2025-03-01T09:00:00.500Z"})");
  // Only the Plaid records are listed, in store order, so "p-synced" comes second.
  auto listed = desk.value("plaid_list_items");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["item_id"], "p-synced");

  // Without a data folder the status reports unconfigured with a null env, even though the
  // credentials are still set.
  change_config(desk.config, [](AppConfig& c) { c.data_folder.reset(); });
  EXPECT_EQ(desk.value("plaid_get_status"), json({{"configured", false},
                                                  {"env", nullptr},
                                                  {"item_count", 0},
                                                  {"last_synced_at", nullptr}}));
  // Each of these commands needs the data folder and fails with this message first.
  for (const char* command : {"plaid_list_items", "plaid_sync", "plaid_clear_credentials"}) {
    EXPECT_EQ(desk.error(command), "data folder not set yet") << command;
  }
}

TEST(KeyringPlaidCredentials, CommandsWithoutStoredCredentialsSayWhatIsMissing) {
  KeyringDesk desk;
  // With no client id in the settings, the command fails before any request.
  EXPECT_EQ(desk.error("plaid_create_link_token"), "Plaid credentials not configured");
  // A client id whose secret is missing from the keychain is a separate error from having no
  // credentials at all.
  change_config(desk.config, [](AppConfig& c) { c.plaid_client_id = "client"; });
  EXPECT_EQ(desk.error("plaid_sync"), "Plaid secret missing from keychain");
  EXPECT_EQ(desk.error("plaid_disconnect_item", R"({"args": {"item_id": "x"}})"),
            "Plaid secret missing from keychain");
  // None of the failed commands sent anything to either host.
  EXPECT_TRUE(desk.sandbox.requests().empty());
  EXPECT_TRUE(desk.production.requests().empty());
}

TEST(KeyringPlaidCredentials, ClearingRemovesEveryPlaidBankAndKeepsSimplefin) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  // Each item's access token is kept in the keychain under plaid_item_account(item_id).
  keychain_write(plaid_item_account("clear-a"), "token-a");
  keychain_write(plaid_item_account("clear-b"), "token-b");
  keychain_write(kSimplefinAccessUrlAccount, "https://u:p@bridge.example/simplefin");
  save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "clear-a"),
                         KeyringDesk::record(AggregatorKind::simplefin, "simplefin_x"),
                         KeyringDesk::record(AggregatorKind::plaid, "clear-b")},
                        desk.data);
  // Plaid refusing one removal does not stop the clearing.
  desk.sandbox.queue("/item/remove", 500, "{}");
  // queue serves the 500 once and answer covers every later request, so the first removal fails
  // and the second succeeds.
  desk.sandbox.answer("/item/remove", {{"removed", true}});

  // Clearing still returns null after the failed removal.
  EXPECT_EQ(desk.value("plaid_clear_credentials"), nullptr);
  auto removals = desk.sandbox.requests("/item/remove");
  // One removal per Plaid record, in store order, each sent with that item's own token.
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0].json()["access_token"], "token-a");
  EXPECT_EQ(removals[1].json()["access_token"], "token-b");
  // Both item tokens and the Plaid secret are deleted, including the token whose removal Plaid
  // refused.
  EXPECT_EQ(keychain_read(plaid_item_account("clear-a")), std::nullopt);
  EXPECT_EQ(keychain_read(plaid_item_account("clear-b")), std::nullopt);
  EXPECT_EQ(keychain_read(kPlaidSecretAccount), std::nullopt);
  // The SimpleFIN access entry is left untouched.
  EXPECT_EQ(keychain_read(kSimplefinAccessUrlAccount), "https://u:p@bridge.example/simplefin");
  // Only the SimpleFIN record remains in the store.
  auto items = desk.store()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["item_id"], "simplefin_x");
  // Both Plaid keys are gone from the settings file, so reading them gives null.
  EXPECT_EQ(settings_file(desk)["plaid_client_id"], nullptr);
  EXPECT_EQ(settings_file(desk)["plaid_env"], nullptr);

  // Without credentials nothing goes to Plaid, and clearing still succeeds.
  EXPECT_EQ(desk.value("plaid_clear_credentials"), nullptr);
  // The count stays at 2, so the second clearing made no removal request.
  EXPECT_EQ(desk.sandbox.requests("/item/remove").size(), 2u);
}

TEST(KeyringPlaidLinking, LinkTokenRequestCarriesTheFixedKeysAndAStableUserId) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  // The same answer serves both calls below.
  desk.sandbox.answer("/link/token/create",
                      {{"link_token", "link-sandbox-1"}, {"expiration", "2025-01-01T00:00:00Z"}});
  // The command returns just the link_token string; the expiration is not passed on.
  EXPECT_EQ(desk.value("plaid_create_link_token"), "link-sandbox-1");
  EXPECT_EQ(desk.value("plaid_create_link_token"), "link-sandbox-1");
  auto seen = desk.sandbox.requests("/link/token/create");
  ASSERT_EQ(seen.size(), 2u);
  json body = seen[0].json();
  // The generated user id is taken out first, so the rest of the body can be compared exactly.
  const std::string user = body["user"]["client_user_id"];
  EXPECT_EQ(body, json({{"client_id", "client"},
                        {"secret", "secret"},
                        {"client_name", "Ducatly"},
                        {"language", "en"},
                        {"country_codes", {"US", "CA"}},
                        {"user", {{"client_user_id", user}}},
                        {"products", {"transactions"}},
                        {"transactions", {{"days_requested", 90}}}}));
  // Two calls from the same installation send byte-identical bodies, so the user id does not
  // change between calls.
  EXPECT_EQ(seen[1].body, seen[0].body);
  // The user id is "dkt_user_" followed by eight lowercase hex digits.
  EXPECT_TRUE(std::regex_match(user, std::regex("dkt_user_[0-9a-f]{8}"))) << user;

  // Another settings path is another installation.
  ConfigState other(desk.dir / "elsewhere" / "config.json", config_snapshot(desk.config));
  // Dispatches directly with the other config, sharing the app and the sidecars.
  CommandContext context{desk.app, &other, &desk.sidecars};
  dispatch_command("plaid_create_link_token", "{}", context);
  // The third request's user id differs from the first, so the id depends on the settings path.
  EXPECT_NE(desk.sandbox.requests("/link/token/create")[2].json()["user"]["client_user_id"], user);
}

TEST(KeyringPlaidLinking, ExchangeLinksTheBankRetryingAccountsAndPollingForTheFirstDownload) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  desk.sandbox.answer("/item/public_token/exchange",
                      {{"access_token", "access-sandbox-1"}, {"item_id", "item-ex"}});
  desk.sandbox.answer("/item/get", {{"item", {{"institution_id", "ins_3"}}}});
  desk.sandbox.answer("/institutions/get_by_id", {{"institution", {{"name", "First Bank"}}}});
  // The first /accounts/get fails with PRODUCT_NOT_READY. The exchange must retry, and the second
  // try gets kAccounts.
  desk.sandbox.queue("/accounts/get", 400, R"({"error_message": "PRODUCT_NOT_READY"})");
  desk.sandbox.answer("/accounts/get", kAccounts);
  // The first sync after linking brings nothing. The exchange must poll again to get the two rows.
  desk.sandbox.queue("/transactions/sync", no_changes("c0"));
  desk.sandbox.answer("/transactions/sync",
                      page(json::array({tx("t1", "2024-01-05", 12.5), tx("t2", "2024-02-01", 3)}),
                           json::array(), json::array(), "c1", false));

  // touched_months lists the months the first download wrote, in sorted order.
  const std::string reply = R"({"ok":true,"item_id":"item-ex","institution_name":"First Bank",)"
                            R"("touched_months":["2024-01","2024-02"]})";
  EXPECT_EQ(
      desk.call("plaid_exchange_public_token", R"({"args": {"public_token": "pub-1"}})").value_json,
      reply);
  // One retry of accounts and one more sync poll, each counted for the first exchange only.
  EXPECT_EQ(desk.sandbox.requests("/accounts/get").size(), 2u);
  EXPECT_EQ(desk.sandbox.requests("/transactions/sync").size(), 2u);
  EXPECT_EQ(
      desk.call("plaid_exchange_public_token", R"({"args": {"public_token": "pub-1"}})").value_json,
      reply);
  EXPECT_EQ(desk.sandbox.requests("/item/public_token/exchange")[0].json()["public_token"],
            "pub-1");
  // The institution lookup during linking asks for "US" and "CA", unlike the credential check,
  // which asks for "US" only.
  EXPECT_EQ(desk.sandbox.requests("/institutions/get_by_id")[0].json()["country_codes"],
            json({"US", "CA"}));
  // The access token is stored in the keychain under the item id that Plaid returned.
  EXPECT_EQ(keychain_read(plaid_item_account("item-ex")), "access-sandbox-1");

  // The second exchange of the same item replaced the record instead of adding one.
  auto items = desk.store()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["institution_name"], "First Bank");
  // The stored cursor is the one from the download that brought the rows.
  EXPECT_EQ(items[0]["cursor"], "c1");
  // The stored accounts rename fields (account_id → id, subtype → kind) and drop a null mask or a
  // missing subtype instead of storing nulls.
  EXPECT_EQ(items[0]["accounts"],
            json::parse(R"([{"id": "acc-1", "name": "Everyday Chequing", "mask": "0042",
                             "kind": "checking"}, {"id": "acc-2", "name": "Card"}])"));
  // Even after two exchanges each month holds one row, so the second download's rows did not
  // duplicate the first's.
  EXPECT_EQ(desk.month_rows("2024-01").size(), 1u);
  EXPECT_EQ(desk.month_rows("2024-02").size(), 1u);
  // January has two raw files, one from each exchange's download.
  EXPECT_EQ(desk.raw_files("2024-01").size(), 2u);
}

TEST(KeyringPlaidLinking, ExchangeNamesAnUnknownInstitutionBankAndStopsWhenAccountsFailTwice) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  desk.sandbox.answer("/item/public_token/exchange",
                      {{"access_token", "access-2"}, {"item_id", "item-noinst"}});
  // A null institution_id means there is no institution to look up.
  desk.sandbox.answer("/item/get", {{"item", {{"institution_id", nullptr}}}});
  // answer, not queue, makes every accounts request fail, so the retry fails as well.
  desk.sandbox.answer("/accounts/get", 500, R"({"error_message": "accounts unavailable"})");
  // After the second failure, the accounts error becomes the command's error.
  EXPECT_EQ(desk.error("plaid_exchange_public_token", R"({"args": {"public_token": "p"}})"),
            "accounts unavailable");
  EXPECT_EQ(desk.sandbox.requests("/accounts/get").size(), 2u);
  // No institution id, so no institution lookup was made.
  EXPECT_TRUE(desk.sandbox.requests("/institutions/get_by_id").empty());
  // The access token was already in the keychain before accounts failed, and it is left there.
  EXPECT_EQ(keychain_read(plaid_item_account("item-noinst")), "access-2");
  // No record was saved; the store file was never created.
  EXPECT_FALSE(fs::exists(desk.data / "aggregators.json"));

  desk.sandbox.answer("/accounts/get", kAccounts);
  desk.sandbox.answer("/transactions/sync", page(json::array({tx("t1", "2024-01-05", 1)}),
                                                 json::array(), json::array(), "c", false));
  // With a null institution_id, the institution name falls back to "Bank".
  EXPECT_EQ(desk.value("plaid_exchange_public_token",
                       R"({"args": {"public_token": "p"}})")["institution_name"],
            "Bank");
  EXPECT_EQ(desk.store()["items"][0]["institution_name"], "Bank");
}

TEST(KeyringPlaidLinking, DisconnectRemovesTheBankAtPlaidInTheStoreAndInTheKeychain) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  keychain_write(plaid_item_account("item-d"), "token-d");
  save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "item-d"),
                         KeyringDesk::record(AggregatorKind::simplefin, "simplefin_s")},
                        desk.data);
  // A removal refused by Plaid does not stop the disconnect.
  desk.sandbox.answer("/item/remove", 400, R"({"error_message": "already gone"})");
  EXPECT_EQ(desk.value("plaid_disconnect_item", R"({"args": {"item_id": "item-d"}})"), nullptr);
  // The removal is sent with the token stored for that item.
  EXPECT_EQ(desk.sandbox.requests("/item/remove")[0].json()["access_token"], "token-d");
  EXPECT_EQ(keychain_read(plaid_item_account("item-d")), std::nullopt);
  auto items = desk.store()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["item_id"], "simplefin_s");

  // An id no record has: no request, and the store is written back unchanged.
  const std::string before = read_file(desk.data / "aggregators.json");
  EXPECT_EQ(desk.value("plaid_disconnect_item", R"({"args": {"item_id": "nobody"}})"), nullptr);
  EXPECT_EQ(desk.sandbox.requests("/item/remove").size(), 1u);
  // The store file is byte-identical after the no-op disconnect.
  EXPECT_EQ(read_file(desk.data / "aggregators.json"), before);
}

TEST(KeyringPlaidSync, ThreePagesOfChangesLandInRawFilesAndTheStoredMonths) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  keychain_write(plaid_item_account("item-s"), "token-s");
  save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "item-s")}, desk.data);

  // The first sync brings two January rows.
  desk.sandbox.queue("/transactions/sync",
                     page(json::array({tx("t1", "2024-01-05", 12.5, "Corner Store"),
                                       tx("t2", "2024-01-09", 40, "Gas Station")}),
                          json::array(), json::array(), "c-first", false));
  // The reply counts the changes and lists the months that were written.
  EXPECT_EQ(desk.value("plaid_sync"), json({{"ok", true},
                                            {"added", 2},
                                            {"modified", 0},
                                            {"removed", 0},
                                            {"touched_months", {"2024-01"}}}));
  ASSERT_EQ(desk.month_rows("2024-01").size(), 2u);

  // Then three pages: one added in February, one modified, and t2 removed.
  desk.sandbox.queue("/transactions/sync", page(json::array({tx("t3", "2024-02-02", 5, "Bakery")}),
                                                json::array(), json::array(), "c-p1", true));
  desk.sandbox.queue("/transactions/sync",
                     page(json::array(), json::array({tx("t1", "2024-01-05", 13, "Corner Store")}),
                          json::array(), "c-p2", true));
  desk.sandbox.queue(
      "/transactions/sync",
      page(json::array(), json::array(), json::array({{{"transaction_id", "t2"}}}), "c-p3", false));
  json reply = desk.value("plaid_sync");
  // The removal file goes into the current UTC month, so that month is touched even though no row
  // dates from it.
  const std::string current = month_key(utc_now());
  EXPECT_EQ(reply["added"], 1);
  EXPECT_EQ(reply["modified"], 1);
  EXPECT_EQ(reply["removed"], 1);
  // Touched months are sorted; the current month comes last here because the row dates are older.
  EXPECT_EQ(reply["touched_months"], json({"2024-01", "2024-02", current}));

  auto seen = desk.sandbox.requests("/transactions/sync");
  // One request for the first sync plus three for the paged one. Each page's next cursor is sent
  // as the following request's cursor.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].json().contains("cursor"));
  EXPECT_EQ(seen[1].json()["cursor"], "c-first");
  EXPECT_EQ(seen[2].json()["cursor"], "c-p1");
  EXPECT_EQ(seen[3].json()["cursor"], "c-p2");
  EXPECT_EQ(seen[3].json()["access_token"], "token-s");
  // The cursor stored is the one from the last page.
  EXPECT_EQ(desk.store()["items"][0]["cursor"], "c-p3");

  auto removal = desk.raw_files(current);
  ASSERT_FALSE(removal.empty());
  // The removal file sorts last among the current month's raw files.
  EXPECT_TRUE(removal.back().ends_with(".removed.json")) << removal.back();
  // One live row per transaction: t1 in its modified form, t2 removed.
  json live = json::array();
  for (const auto& row : desk.month_rows("2024-01"))
    if (!row.value("deleted", false))
      live.push_back(json::array({row["raw"]["plaid_transaction_id"], row["amount"]}));
  // The modified amount of 13 replaced 12.5. t2 is still stored but marked deleted, so it is not
  // listed as live.
  EXPECT_EQ(live, json::array({json::array({"t1", 13.0})}));
  EXPECT_EQ(desk.month_rows("2024-02").size(), 1u);

  // Nothing new: no file, no run, the new cursor stored.
  const auto files_before = desk.all_files().size();
  desk.sandbox.queue("/transactions/sync", no_changes("c-quiet"));
  // An empty download still succeeds and reports zero changes and no months.
  EXPECT_EQ(desk.value("plaid_sync"), json({{"ok", true},
                                            {"added", 0},
                                            {"modified", 0},
                                            {"removed", 0},
                                            {"touched_months", json::array()}}));
  EXPECT_EQ(desk.store()["items"][0]["cursor"], "c-quiet");
  // The file count is unchanged, so no raw file was written and the month processor did not run.
  EXPECT_EQ(desk.all_files().size(), files_before);
}

TEST(KeyringPlaidSync, ItemsWithoutATokenAreSkippedAndAFailedApplyKeepsEarlierItems) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  // No store at all: nothing is asked of Plaid.
  EXPECT_EQ(desk.value("plaid_sync")["touched_months"], json::array());
  EXPECT_TRUE(desk.sandbox.requests().empty());

  // Makes sure no token exists for "no-token", whatever an earlier run left in the keychain.
  keychain_delete(plaid_item_account("no-token"));
  keychain_write(plaid_item_account("first"), "token-1");
  keychain_write(plaid_item_account("second"), "token-2");
  save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "no-token"),
                         KeyringDesk::record(AggregatorKind::plaid, "first"),
                         KeyringDesk::record(AggregatorKind::plaid, "second")},
                        desk.data);
  // Two answers are queued for the two items that have tokens; the item without a token asks for
  // nothing.
  desk.sandbox.queue("/transactions/sync", page(json::array({tx("a", "2024-03-01", 1)}),
                                                json::array(), json::array(), "first-next", false));
  desk.sandbox.queue("/transactions/sync",
                     page(json::array({tx("b", "2024-04-01", 1)}), json::array(), json::array(),
                          "second-next", false));
  // The second item's month folder cannot be made.
  write_file(desk.data / "raw" / "2024-04", "in the way");
  // The operating system's error text is passed through as the command's error.
  EXPECT_EQ(desk.error("plaid_sync"), "Not a directory (os error 20)");
  auto seen = desk.sandbox.requests("/transactions/sync");
  // Both items with tokens were downloaded, and the item without a token was skipped.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].json()["access_token"], "token-1");
  auto items = desk.store()["items"];
  // The first item's apply stored its cursor before the second item failed. The failed item and
  // the skipped item have no cursor.
  EXPECT_FALSE(items[0].contains("cursor"));
  EXPECT_EQ(items[1]["cursor"], "first-next");
  EXPECT_FALSE(items[2].contains("cursor"));
  // The first item's month was processed before the failure.
  EXPECT_EQ(desk.month_rows("2024-03").size(), 1u);
}

TEST(KeyringPlaidSync, AnImportThatFailsEndsTheSyncAndTheNextSyncImportsEveryRowOnce) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  keychain_write(plaid_item_account("item-f"), "token-f");
  save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "item-f")}, desk.data);
  // answer_by_cursor is used so a retry from no cursor gets the same three rows again.
  answer_by_cursor(desk.sandbox, json::array({tx("f1", "2024-01-05", 12.5, "Corner Store"),
                                              tx("f2", "2024-01-09", 40, "Gas Station"),
                                              tx("f3", "2024-02-02", 5, "Bakery")}));
  const std::string stored_before = read_file(desk.data / "aggregators.json");

  // The import cannot run without the taxonomy.
  fs::rename(desk.data / "categories.json", desk.dir / "categories.json");
  // The month processor's error message passes through as it is, naming the missing path.
  EXPECT_EQ(desk.error("plaid_sync"), "FileNotFoundError: [Errno 2] No such file or directory: '" +
                                          (desk.data / "categories.json").string() + "'");
  // The store is unchanged, so the cursor was not advanced past rows that were never imported.
  EXPECT_EQ(read_file(desk.data / "aggregators.json"), stored_before);
  // The raw files for both months were written before the import failed.
  EXPECT_EQ(desk.raw_files("2024-01").size(), 1u);
  EXPECT_EQ(desk.raw_files("2024-02").size(), 1u);
  // No rows were imported.
  EXPECT_TRUE(live_plaid_rows(desk.data).empty());

  fs::rename(desk.dir / "categories.json", desk.data / "categories.json");
  // All three rows come again as added, because the cursor was never stored.
  EXPECT_EQ(desk.value("plaid_sync")["added"], 3);
  auto asked = desk.sandbox.requests("/transactions/sync");
  ASSERT_EQ(asked.size(), 2u);
  // The retry starts again from no cursor.
  EXPECT_FALSE(asked[1].json().contains("cursor"));
  // Each id appears once, so the raw files left by the failed run do not double any row.
  EXPECT_EQ(live_plaid_rows(desk.data),
            (std::map<std::string, int>{{"f1", 1}, {"f2", 1}, {"f3", 1}}));
  auto stored = desk.store()["items"][0];
  EXPECT_EQ(stored["cursor"], "c1");
  // The sync time is the download's, not the end of the import's.
  const Instant synced = *parse_rfc3339(stored["last_synced_at"].get<std::string>());
  // The stored sync time is no later than the moment the retry's download request was sent.
  EXPECT_LE(synced, asked[1].at) << format_rfc3339(synced) << " after the request at "
                                 << format_rfc3339(asked[1].at);

  // A third sync from "c1" gets nothing new and leaves the rows as they were.
  EXPECT_EQ(desk.value("plaid_sync")["added"], 0);
  EXPECT_EQ(live_plaid_rows(desk.data),
            (std::map<std::string, int>{{"f1", 1}, {"f2", 1}, {"f3", 1}}));
}

// The data folder's drive goes away after the import, or while it runs (once the month
// processor has read the raw files): nothing is made at the drive's place, and the next sync
// fetches the rows again and stores each once.
TEST(KeyringPlaidSync, ADrivePulledDuringOrAfterTheImportFailsTheSyncAndTheNextStoresItsRowsOnce) {
  // Each case runs in a fresh desk.
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "during the import" : "after the import");
    KeyringDesk desk;
    desk.plaid_credentials("client", "secret");
    keychain_write(plaid_item_account("item-p"), "token-p");
    save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "item-p")}, desk.data);
    answer_by_cursor(desk.sandbox, json::array({tx("p1", "2024-01-05", 12.5, "Corner Store"),
                                                tx("p2", "2024-02-02", 5, "Bakery")}));
    const std::string stored_before = read_file(desk.data / "aggregators.json");
    // `none` is the empty map that the "during" case expects.
    const std::map<std::string, int> each_once = {{"p1", 1}, {"p2", 1}}, none;

    const fs::path away = desk.dir / "away";
    if (during) {
      desk.pull_the_drive_during_the_import(away);
    } else {
      desk.pull_the_drive_after_the_import(away);
    }
    // The sync fails with the missing-folder message for the data folder's path.
    EXPECT_EQ(desk.error("plaid_sync"), testing::missing_folder_message(desk.data));
    // Nothing was recreated where the data folder was.
    EXPECT_FALSE(fs::exists(desk.data));
    // Rows stored before the drive went stay; the cursor was not stored.
    EXPECT_EQ(live_plaid_rows(away), during ? none : each_once);
    // The store at the moved location is unchanged, so the cursor was not advanced.
    EXPECT_EQ(read_file(away / "aggregators.json"), stored_before);

    // The drive is back.
    fs::rename(away, desk.data);
    // Switches back to the real sidecars for the retry.
    desk.use_real_sidecars();
    // Both rows are fetched again from no cursor.
    EXPECT_EQ(desk.value("plaid_sync")["added"], 2);
    auto asked = desk.sandbox.requests("/transactions/sync");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[1].json().contains("cursor"));
    // Each row is stored once, including in the "after" case where the rows were already stored
    // before the drive went away.
    EXPECT_EQ(live_plaid_rows(desk.data), each_once);
    EXPECT_EQ(desk.store()["items"][0]["cursor"], "c1");
  }
}

// A linked item whose first sync stored one row of November 2025; the next download brings
// three more rows of that month.
struct NovemberItem {
  // Sets up the item and runs its first sync.
  explicit NovemberItem(KeyringDesk& desk) {
    desk.plaid_credentials("client", "secret");
    keychain_write(plaid_item_account("item-n"), "token-n");
    save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "item-n")}, desk.data);
    // Step 0 (no cursor) brings n0 and answers "c1". Step 1 (cursor "c1") brings n1 to n3 and
    // answers "c2".
    answer_in_steps(desk.sandbox, {json::array({tx("n0", "2025-11-02", 4, "Bakery")}),
                                   json::array({tx("n1", "2025-11-05", 12.5, "Corner Store"),
                                                tx("n2", "2025-11-09", 40, "Gas Station"),
                                                tx("n3", "2025-11-20", 5, "Bakery")})});
    // The first sync runs here, so every test starts with the stored cursor at "c1".
    EXPECT_EQ(desk.value("plaid_sync")["added"], 1);
  }
  // The end state expected after the second download: each of the four ids once.
  static std::map<std::string, int> all_rows() {
    return {{"n0", 1}, {"n1", 1}, {"n2", 1}, {"n3", 1}};
  }
};

TEST(KeyringPlaidSync, AMonthThatCannotBeReadFailsTheSyncAndTheNextSyncStoresItsRows) {
  KeyringDesk desk;
  NovemberItem item(desk);
  const fs::path november = desk.data / "processed" / "2025-11.json";
  const std::string stored = read_file(november);
  const std::string store_before = read_file(desk.data / "aggregators.json");

  // An editor left a byte-order mark.
  write_file(november, "\xef\xbb\xbf" + stored);
  const std::string error = desk.error("plaid_sync");
  // The error names the month file that could not be read.
  EXPECT_TRUE(error.starts_with("existing processed/2025-11.json could not be read: ")) << error;
  // The store is unchanged, so the cursor stays at "c1".
  EXPECT_EQ(read_file(desk.data / "aggregators.json"), store_before);

  write_file(november, stored);
  // The three new rows come again from the kept cursor.
  EXPECT_EQ(desk.value("plaid_sync")["added"], 3);
  auto asked = desk.sandbox.requests("/transactions/sync");
  // Three requests: the constructor's, the failed one and the retry. The retry still sends "c1".
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].json()["cursor"], "c1");
  EXPECT_EQ(live_plaid_rows(desk.data), NovemberItem::all_rows());
  // Only the successful retry advances the cursor to "c2".
  EXPECT_EQ(desk.store()["items"][0]["cursor"], "c2");
}

TEST(KeyringPlaidSync, AFullDiskAtTheMonthSaveFailsTheSyncAndTheNextSyncStoresItsRows) {
  KeyringDesk desk;
  // A 64 MiB file system (64 << 20 = 67,108,864 bytes) is mounted at the data folder.
  dkt::test::SmallFileSystem disk(desk.data, 64 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no right to mount a small file system here";
  // The data folder is seeded again on the freshly mounted file system.
  dkt::test::seed_data_folder(desk.data);
  NovemberItem item(desk);
  // The stored month is big (a long note of the user's), the raw files small: the sync's own
  // files fit, the month's new text does not.
  const fs::path november = desk.data / "processed" / "2025-11.json";
  json month = json::parse(read_file(november));
  // A note of 1 << 20 = 1,048,576 characters.
  month["transactions"][0]["notes"] = std::string(1 << 20, 'n');
  write_file(november, month.dump(2));
  const std::string stored = read_file(november);
  const std::string store_before = read_file(desk.data / "aggregators.json");
  // Leaves 256 << 10 = 262,144 bytes free.
  ASSERT_TRUE(disk.leave_room(256 << 10));

  const std::string error = desk.error("plaid_sync");
  EXPECT_TRUE(error.starts_with("could not save processed/2025-11.json: ")) << error;
  // The operating system's out-of-space text is part of the error.
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  // The store is unchanged, so the cursor stays at "c1".
  EXPECT_EQ(read_file(desk.data / "aggregators.json"), store_before);
  // The failed save left the existing month file byte for byte as it was.
  EXPECT_EQ(read_file(november), stored);

  // The user frees space.
  ASSERT_TRUE(disk.resize(64 << 20));
  EXPECT_EQ(desk.value("plaid_sync")["added"], 3);
  // The retry still sends the kept cursor "c1".
  EXPECT_EQ(desk.sandbox.requests("/transactions/sync")[2].json()["cursor"], "c1");
  EXPECT_EQ(live_plaid_rows(desk.data), NovemberItem::all_rows());
  // The long note survives the merge at full length.
  EXPECT_EQ(desk.month_rows("2025-11")[0]["notes"].get<std::string>().size(), 1u << 20);
}

TEST(KeyringPlaidSync, AnOlderRawFileThatCannotBeReadIsANoteAndTheSyncGoesOn) {
  KeyringDesk desk;
  NovemberItem item(desk);
  // A raw file named like the sync's own, for the same item and month, stamped earlier.
  const std::string old_file = "plaid_item_n_2025-11-03T080000.json";
  // Truncated JSON that cannot be parsed.
  write_file(desk.data / "raw" / "2025-11" / old_file, "{\"item_id\": ");

  const json reply = desk.value("plaid_sync");
  // The sync still succeeds and imports the new rows.
  EXPECT_EQ(reply["added"], 3);
  // The unreadable file is reported as one note with its file name and a non-empty message.
  ASSERT_EQ(reply["notes"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["notes"][0]["file"], old_file);
  EXPECT_FALSE(reply["notes"][0]["message"].get<std::string>().empty());
  EXPECT_EQ(live_plaid_rows(desk.data), NovemberItem::all_rows());
  // The cursor advances despite the note.
  EXPECT_EQ(desk.store()["items"][0]["cursor"], "c2");
}

TEST(KeyringPlaidSync, TwoSyncsInOneSecondKeepTheLaterForm) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  keychain_write(plaid_item_account("item-s"), "token-s");
  save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "item-s")}, desk.data);
  // The charge moves to November, then back to October with a tip.
  answer_in_steps(desk.sandbox,
                  {json::array({tx("c1", "2025-10-30", 18.25)}),
                   {{"added", json::array()}, {"modified", {tx("c1", "2025-11-02", 18.25)}}},
                   {{"added", json::array()}, {"modified", {tx("c1", "2025-10-31", 21.25)}}}});
  // Runs the first sync, then two more syncs within one second.
  testing::sync_then_twice_in_one_second([&desk] { desk.value("plaid_sync"); });
  const std::vector<std::string> later = {"2025-10-31 21.25"};
  // Both results the helper returns show only the last form.
  EXPECT_EQ(desk.live_then_in_one_run(), std::make_pair(later, later));
}

}  // namespace
}  // namespace dkt::desktop
