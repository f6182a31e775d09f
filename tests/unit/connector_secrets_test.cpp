// No Plaid secret, access token or SimpleFIN access URL password ever leaves the keychain:
// every file written, every reply and error, the diagnostics and the output of this process
// and of dkt-invoke runs are searched for them.
#include <gtest/gtest.h>

#include "processing/process/child.hpp"
#include "support/base64.hpp"
#include "support/keyring_desk.hpp"

namespace dkt::desktop {
namespace {

using nlohmann::json;
using testing::base64;
using testing::KeyringDesk;

// The three values the final loop looks for; every text gathered in said is searched for each of
// them.
constexpr const char* kSecret = "plaid-secret-Zq81";
constexpr const char* kAccessToken = "access-token-Jm42";
constexpr const char* kPassword = "pw-Xk77";

TEST(KeyringSecrets, NeverAppearInFilesRepliesDiagnosticsOrOutput) {
  KeyringDesk desk;
  dkt::test::BankMock bridge;
  // The password sits in the user-info part of the access URL, and the host and port are the local
  // bridge's, so SimpleFIN requests made with this URL reach the mock.
  const std::string access_url = "http://sfuser:" + std::string(kPassword) +
                                 "@127.0.0.1:" + std::to_string(bridge.port()) + "/simplefin";
  const json tx = {{"transaction_id", "t1"},
                   {"account_id", "acc-1"},
                   {"date", "2024-01-05"},
                   {"amount", 9.5},
                   {"name", "Corner Store"}};
  // Canned replies for the Plaid routes the commands below reach; the exchange reply hands out
  // kAccessToken under item id item-secret, the name the keychain check later looks up.
  desk.sandbox.answer("/institutions/get_by_id", {{"institution", {{"name", "First Bank"}}}});
  desk.sandbox.answer("/link/token/create", {{"link_token", "link-1"}, {"expiration", "x"}});
  desk.sandbox.answer("/item/public_token/exchange",
                      {{"access_token", kAccessToken}, {"item_id", "item-secret"}});
  desk.sandbox.answer("/item/get", {{"item", {{"institution_id", "ins_1"}}}});
  desk.sandbox.answer("/accounts/get",
                      {{"accounts", {{{"account_id", "acc-1"}, {"name", "Chequing"}}}}});
  // One added transaction and has_more false, so one sync call pulls tx and asks for no further
  // page.
  desk.sandbox.answer("/transactions/sync", {{"added", {tx}},
                                             {"modified", json::array()},
                                             {"removed", json::array()},
                                             {"next_cursor", "c1"},
                                             {"has_more", false}});
  // Claiming the setup token answers with the whole access URL as its body, which is how the
  // password first reaches the program.
  bridge.answer("/claim/t", 200, access_url);
  bridge.answer("/simplefin/accounts", {{"accounts",
                                         {{{"id", "sf-1"},
                                           {"name", "Card"},
                                           {"org", {{"domain", "bank.example.com"}}},
                                           {"transactions",
                                            {{{"id", "s1"},
                                              {"posted", 1705000000},
                                              {"amount", "-4.00"},
                                              {"description", "Bakery"}}}}}}}});

  std::vector<std::string> said;
  // Each reply, or its error text on failure, is kept with the command's name, so the final search
  // covers what the commands send back on both paths.
  auto run = [&](const std::string& name, const json& args = json::object()) {
    CommandReply r = desk.call(name, args.dump());
    said.push_back(name + ": " + (r.ok ? r.value_json : r.error));
    return r;
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both streams are captured before the first command, so anything the commands print while they
  // run is searched too.
  EXPECT_TRUE(run("plaid_save_credentials",
                  {{"args", {{"client_id", "client"}, {"secret", kSecret}, {"env", "sandbox"}}}})
                  .ok);
  run("plaid_create_link_token");
  EXPECT_TRUE(run("plaid_exchange_public_token", {{"args", {{"public_token", "pub"}}}}).ok);
  EXPECT_TRUE(run("plaid_sync").ok);
  run("plaid_get_status");
  run("plaid_list_items");
  // The setup token is the base64 of the bridge's claim URL.
  EXPECT_TRUE(run("simplefin_save_token",
                  {{"args", {{"setup_token", base64(bridge.base_url() + "/claim/t")}}}})
                  .ok);
  run("simplefin_get_status");
  run("simplefin_list_accounts");
  // The accounts route now answers 500 with the access URL as its body, so simplefin_sync fails
  // holding the password, and its error text is searched too.
  bridge.answer("/simplefin/accounts", 500, access_url);
  EXPECT_FALSE(run("simplefin_sync").ok);
  run("get_pipeline_diagnostics");
  said.push_back(::testing::internal::GetCapturedStdout());
  said.push_back(::testing::internal::GetCapturedStderr());

  // The developer tool reads the same settings and keychain.
  bridge.answer("/simplefin/accounts", {{"accounts", json::array()}});
  // Each command runs as a separate dkt-invoke process on desk.dir; a zero status shows it ran to
  // the end, and its stdout and stderr together join the search.
  for (const char* command : {"plaid_sync", "simplefin_sync", "plaid_get_status",
                              "simplefin_list_accounts", "get_pipeline_diagnostics"}) {
    auto result = process::run(
        {std::string(DKT_BIN_DIR) + "/dkt-invoke", "--config-dir", desk.dir.string(), command});
    EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    said.push_back(result.out + result.err);
  }
  // These reads show each value did reach the keychain, so an empty search means it stayed there,
  // not that it was never stored.
  ASSERT_EQ(keychain_read(kPlaidSecretAccount), kSecret);
  ASSERT_EQ(keychain_read(plaid_item_account("item-secret")), kAccessToken);
  ASSERT_EQ(keychain_read(kSimplefinAccessUrlAccount), access_url);

  // More than eight files shows the commands wrote real state to search; each file's path and
  // bytes are added.
  auto files = desk.all_files();
  EXPECT_GT(files.size(), 8u);
  for (const auto& [path, bytes] : files) said.push_back(path.string() + ": " + bytes);
  for (const std::string& text : said) {
    for (const char* secret : {kSecret, kAccessToken, kPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

}  // namespace
}  // namespace dkt::desktop
