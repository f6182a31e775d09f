// Every command that writes into the data folder, with the configured folder gone (moved, or
// on a drive that is not mounted): each fails before anything is written, naming the folder.
#include <gtest/gtest.h>

#include "support/connector_desk.hpp"

namespace dkt::desktop {
namespace {

using nlohmann::json;
using testing::ConnectorDesk;
using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(MissingDataFolder, EveryWriterFailsNamingTheFolderAndCreatesNothing) {
  ConnectorDesk desk;
  // Without the check, a command would reach the keyring: that must fail at once, not wait.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desk.dir / "no-bus").string());
  const fs::path moved = desk.dir / "moved";
  fs::rename(desk.data, moved);
  const std::string message = "data folder " + desk.data.string() +
                              " is missing: reconnect the drive it is on, or choose the folder "
                              "again";
  struct Case {
    std::string command;
    json args;
  };
  const std::vector<Case> cases = {
      {"process_input_folder", {{"args", {{"input_files", {(moved / "portals.json").string()}}}}}},
      {"recat_transaction",
       {{"args",
         {{"month", "2025-01"},
          {"tx_id", "t"},
          {"category", "Food"},
          {"subcategory", "Groceries"},
          {"update_cache", true}}}}},
      {"delete_transaction", {{"args", {{"month", "2025-01"}, {"tx_id", "t"}}}}},
      {"resolve_recon", {{"args", {{"month", "2025-01"}, {"issue_index", 0}}}}},
      {"delete_month", {{"month", "2025-01"}}},
      {"rebuild_bundle", json::object()},
      {"plaid_sync", json::object()},
      {"plaid_exchange_public_token", {{"args", {{"public_token", "public-1"}}}}},
      {"plaid_disconnect_item", {{"args", {{"item_id", "item-1"}}}}},
      {"plaid_clear_credentials", json::object()},
      {"simplefin_save_token", {{"args", {{"setup_token", "aHR0cHM6Ly94"}}}}},
      {"simplefin_sync", json::object()},
      {"simplefin_disconnect", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(desk.error(c.command, c.args.dump()), message);
    EXPECT_FALSE(fs::exists(desk.data));
  }
  EXPECT_TRUE(desk.production.requests().empty());
  EXPECT_TRUE(desk.sandbox.requests().empty());

  // A file where the folder was is no folder either.
  testing::write_file(desk.data, "x");
  EXPECT_EQ(desk.error("rebuild_bundle"),
            "data folder " + desk.data.string() + " is not a folder: choose the folder again");
}

TEST(MissingDataFolder, ResetAndTheDashboardSayItIsMissingAndTheSettingsCanStillBeWiped) {
  ConnectorDesk desk;
  testing::write_file(desk.data / "processed" / "2025-01.json", "{}");
  testing::write_file(desk.data / "dashboard_data.json", R"({"categories":null,"months":[{}]})");
  const fs::path away = desk.dir / "away";
  fs::rename(desk.data, away);
  const auto before = desk.all_files();
  for (const char* command : {"reset_data", "load_bundle"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(desk.error(command), testing::missing_folder_message(desk.data));
    EXPECT_FALSE(fs::exists(desk.data));
  }
  EXPECT_EQ(desk.all_files(), before);

  // Forgetting the settings is the way to choose a folder afresh.
  EXPECT_TRUE(desk.value("wipe_config").is_null());
  EXPECT_EQ(config_snapshot(desk.config), AppConfig{});

  // Back on its drive, the folder is reset as ever.
  fs::rename(away, desk.data);
  desk.use_data_folder(desk.data);
  EXPECT_TRUE(desk.value("reset_data").is_null());
  EXPECT_FALSE(fs::exists(desk.data / "processed" / "2025-01.json"));
  EXPECT_EQ(desk.call("load_bundle").value_json, R"({"categories":null,"months":[]})");
}

}  // namespace
}  // namespace dkt::desktop
