// Bodies of the bank-feed commands (Plaid and SimpleFIN).
#pragma once

#include "src/commands/args.hpp"
#include "src/commands/reply.hpp"
#include "src/config/app_config.hpp"
#include "src/lib/sidecar_paths.hpp"
#include "src/shell/app_handle.hpp"

namespace dkt::desktop {

// Holds references to the shell's state that each bank-feed body needs. The dispatcher builds one
// per call, so it must not be kept after the call ends.
struct ConnectorInputs {
  AppHandle& app;
  ConfigState& config;
  const SidecarPaths& paths;
};

// These bodies take only the shared inputs. The bodies that take an argument record get one
// already checked by its reader.
Value simplefin_get_status(ConnectorInputs& in);
Value simplefin_save_token(ConnectorInputs& in, const SimplefinSaveTokenArgs& args);
Value simplefin_sync(ConnectorInputs& in);
Value simplefin_list_accounts(ConnectorInputs& in);
Value simplefin_disconnect(ConnectorInputs& in);
Value plaid_save_credentials(ConnectorInputs& in, const PlaidSaveCredentialsArgs& args);
Value plaid_get_status(ConnectorInputs& in);
Value plaid_create_link_token(ConnectorInputs& in);
Value plaid_exchange_public_token(ConnectorInputs& in, const PlaidExchangeArgs& args);
Value plaid_list_items(ConnectorInputs& in);
Value plaid_disconnect_item(ConnectorInputs& in, const PlaidDisconnectArgs& args);
Value plaid_clear_credentials(ConnectorInputs& in);
Value plaid_sync(ConnectorInputs& in);

}  // namespace dkt::desktop
