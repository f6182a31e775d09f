// One-time tokens (a SimpleFIN setup token, a Plaid public token) are spent only when the
// keyring can keep what they are exchanged for: without a Secret Service, or with one that
// cannot store, the command says what is missing before anything is sent; a store that fails
// after the exchange says the token was used.
#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "support/keyring_desk.hpp"
#include "support/keyring_without_default.hpp"

namespace dkt::desktop {
namespace {

using nlohmann::json;
using testing::base64;
using testing::ConnectorDesk;
using testing::KeyringDesk;
using testing::ScopedEnv;
namespace fs = std::filesystem;

const std::string kNoKeyring =
    "the desktop keyring cannot keep secrets: start and unlock a desktop keyring (Secret "
    "Service, as GNOME Keyring provides), then try again; the token was not used";

json save_token_args(const dkt::test::BankMock& bridge) {
  return {{"args", {{"setup_token", base64(bridge.base_url() + "/claim/one-time")}}}};
}

void answer_claim(dkt::test::BankMock& bridge) {
  bridge.answer("/claim/one-time", 200,
                "http://u:p@127.0.0.1:" + std::to_string(bridge.port()) + "/simplefin");
  bridge.answer("/simplefin/accounts", {{"accounts", json::array()}});
}

TEST(NoKeyring, ASetupTokenIsNotClaimedWithoutASecretService) {
  ConnectorDesk desk;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desk.dir / "no-bus").string());
  dkt::test::BankMock bridge;
  answer_claim(bridge);
  EXPECT_EQ(desk.error("simplefin_save_token", save_token_args(bridge).dump()), kNoKeyring);
  EXPECT_TRUE(bridge.requests().empty());
  EXPECT_FALSE(fs::exists(desk.data / "aggregators.json"));
}

TEST(KeyringWithoutDefault, ALinkIsExchangedOnlyWhileTheKeyringCanKeepItsToken) {
  KeyringDesk desk;
  ScopedEnv display("DISPLAY", std::nullopt);
  testing::keep_in_session_collection(kPlaidSecretAccount, "secret");
  change_config(desk.config, [](AppConfig& c) {
    c.plaid_client_id = "client";
    c.plaid_env = "sandbox";
  });
  // The keyring loses its default collection while Plaid exchanges the token.
  desk.sandbox.respond("/item/public_token/exchange", [](const dkt::test::BankMock::Seen&) {
    testing::drop_default_collection();
    return dkt::test::BankMock::Answer{
        200, json({{"access_token", "access-1"}, {"item_id", "item-1"}}).dump()};
  });
  const std::string link = R"({"args": {"public_token": "public-1"}})";
  EXPECT_EQ(desk.error("plaid_exchange_public_token", link),
            "write to OS keychain: the bank link was used and cannot be exchanged again; link "
            "the bank again for a new one");
  EXPECT_EQ(desk.sandbox.requests("/item/public_token/exchange").size(), 1u);

  // Now it cannot store at all: neither token goes out.
  EXPECT_EQ(desk.error("plaid_exchange_public_token", link), kNoKeyring);
  EXPECT_EQ(desk.sandbox.requests("/item/public_token/exchange").size(), 1u);
  dkt::test::BankMock bridge;
  answer_claim(bridge);
  EXPECT_EQ(desk.error("simplefin_save_token", save_token_args(bridge).dump()), kNoKeyring);
  EXPECT_TRUE(bridge.requests().empty());
  EXPECT_FALSE(fs::exists(desk.data / "aggregators.json"));
}

TEST(KeyringSpentSetupToken, AClaimWhoseAccessUrlCannotBeStoredSaysTheTokenWasUsed) {
  KeyringDesk desk;
  ScopedEnv display("DISPLAY", std::nullopt);
  dkt::test::BankMock bridge;
  answer_claim(bridge);
  bridge.respond("/claim/one-time", [&bridge](const dkt::test::BankMock::Seen&) {
    testing::drop_default_collection();
    return dkt::test::BankMock::Answer{
        200, "http://u:p@127.0.0.1:" + std::to_string(bridge.port()) + "/simplefin"};
  });
  EXPECT_EQ(desk.error("simplefin_save_token", save_token_args(bridge).dump()),
            "write to OS keychain: the setup token was used and cannot be claimed again; make a "
            "new setup token at the SimpleFIN Bridge");
  EXPECT_EQ(bridge.requests("/claim/one-time").size(), 1u);
  EXPECT_TRUE(bridge.requests("/simplefin/accounts").empty());
}

}  // namespace
}  // namespace dkt::desktop
