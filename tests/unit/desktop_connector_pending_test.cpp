// Goes together with src/commands/connector_commands_pending.cpp.
#include "desktop_test_support.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

// Every connector command listed must answer with the error "<name> is not available yet".
// Commands that take arguments are given them, so the reply tested is the one reached after those
// arguments are read.
TEST(PendingConnectorCommands, AnswerNotAvailableYetOnceTheirArgumentsAreRead) {
  Desk desk;
  const std::vector<std::pair<std::string, std::string>> pending = {
      {"simplefin_get_status", "{}"},
      {"simplefin_save_token", R"({"args": {"setup_token": "x"}})"},
      {"simplefin_sync", "{}"},
      {"simplefin_list_accounts", "{}"},
      {"simplefin_disconnect", "{}"},
      {"plaid_save_credentials", R"({"args": {"client_id": "c", "secret": "s"}})"},
      {"plaid_get_status", "{}"},
      {"plaid_create_link_token", "{}"},
      {"plaid_exchange_public_token", R"({"args": {"public_token": "p"}})"},
      {"plaid_list_items", "{}"},
      {"plaid_disconnect_item", R"({"args": {"item_id": "i"}})"},
      {"plaid_clear_credentials", "{}"},
      {"plaid_sync", "{}"},
  };
  // The error text is compared whole, with the command name as its first word.
  for (const auto& [name, args] : pending) {
    EXPECT_EQ(desk.error(name, args), name + " is not available yet");
  }
}

}  // namespace
}  // namespace dkt::desktop
