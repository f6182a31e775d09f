// Stand-in bodies until the bank-feed connectors land; each answers a plain refusal.
#include "src/commands/connector_commands.hpp"

namespace dkt::desktop {

namespace {

// Throws a CommandError whose message is the command's name followed by "is not available yet".
// Because this is [[noreturn]], each Value-returning body below can end without a return
// statement.
[[noreturn]] void not_yet(const char* command) {
  throw CommandError(std::string(command) + " is not available yet");
}

}  // namespace

// Every body ignores its inputs. The dispatcher turns the thrown error into a failed reply, so for
// example plaid_sync answers "plaid_sync is not available yet".
Value simplefin_get_status(ConnectorInputs&) {
  not_yet("simplefin_get_status");
}
Value simplefin_save_token(ConnectorInputs&, const SimplefinSaveTokenArgs&) {
  not_yet("simplefin_save_token");
}
Value simplefin_sync(ConnectorInputs&) {
  not_yet("simplefin_sync");
}
Value simplefin_list_accounts(ConnectorInputs&) {
  not_yet("simplefin_list_accounts");
}
Value simplefin_disconnect(ConnectorInputs&) {
  not_yet("simplefin_disconnect");
}
Value plaid_save_credentials(ConnectorInputs&, const PlaidSaveCredentialsArgs&) {
  not_yet("plaid_save_credentials");
}
Value plaid_get_status(ConnectorInputs&) {
  not_yet("plaid_get_status");
}
Value plaid_create_link_token(ConnectorInputs&) {
  not_yet("plaid_create_link_token");
}
Value plaid_exchange_public_token(ConnectorInputs&, const PlaidExchangeArgs&) {
  not_yet("plaid_exchange_public_token");
}
Value plaid_list_items(ConnectorInputs&) {
  not_yet("plaid_list_items");
}
Value plaid_disconnect_item(ConnectorInputs&, const PlaidDisconnectArgs&) {
  not_yet("plaid_disconnect_item");
}
Value plaid_clear_credentials(ConnectorInputs&) {
  not_yet("plaid_clear_credentials");
}
Value plaid_sync(ConnectorInputs&) {
  not_yet("plaid_sync");
}

}  // namespace dkt::desktop
