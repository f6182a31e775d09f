// Plaid credentials, linking a bank through Link's public token, status, list and removal.
#include <chrono>
#include <optional>
#include <thread>

#include "processing/text/utf8.hpp"
#include "src/commands/connector_commands.hpp"
#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/keychain.hpp"
#include "src/connectors/raw_files.hpp"
#include "src/plaid/link_user.hpp"
#include "src/plaid/plaid_client.hpp"
#include "src/plaid/plaid_sync.hpp"
#include "src/platform/data_folder_lock.hpp"

namespace dkt::desktop {

using nlohmann::json;

namespace {

// Plaid's public test institution: any valid credentials may read it.
constexpr const char* kCheckInstitution = "ins_109508";
// Pause before the single retry of /accounts/get after a new link.
constexpr std::chrono::seconds kAccountsRetryPause{3};

// Any failure of the call, including accounts that cannot be decoded, throws CommandError.
std::vector<PlaidAccount> plaid_get_accounts(const PlaidCredentials& credentials,
                                             const std::string& access_token) {
  return plaid_post<AccountsResp>(credentials, "/accounts/get", {{"access_token", access_token}})
      .accounts;
}

// The reply may be any JSON and is ignored.
void plaid_remove_item(const PlaidCredentials& credentials, const std::string& access_token) {
  plaid_post<json>(credentials, "/item/remove", {{"access_token", access_token}});
}

// The bank's name for the user, or "Bank" when Plaid cannot tell it.
std::string institution_name(const PlaidCredentials& credentials, const std::string& access_token) {
  // The item gives the institution id, which a second call turns into a name. Failure of either
  // call is swallowed, so naming never stops a link.
  try {
    auto item =
        plaid_post<ItemGetResponse>(credentials, "/item/get", {{"access_token", access_token}});
    if (item.institution_id) {
      return plaid_post<InstitutionResp>(
                 credentials, "/institutions/get_by_id",
                 {{"institution_id", *item.institution_id}, {"country_codes", {"US", "CA"}}})
          .name;
    }
  } catch (const CommandError&) {
  }
  return "Bank";
}

// Missing id or secret gives nothing instead of an error, so clearing can still remove the local
// records.
std::optional<PlaidCredentials> credentials_if_any(ConfigState& config) {
  try {
    return plaid_load_credentials(config);
  } catch (const CommandError&) {
    return std::nullopt;
  }
}

}  // namespace

Value plaid_save_credentials(ConnectorInputs& in, const PlaidSaveCredentialsArgs& args) {
  // Whitespace is trimmed before the empty check, so an id of only spaces counts as missing.
  PlaidCredentials credentials{text::trim(args.client_id), text::trim(args.secret),
                               args.env == "sandbox"};
  if (credentials.client_id.empty() || credentials.secret.empty()) {
    throw CommandError("client_id and secret are required");
  }
  // The credentials are tried on a real call before anything is stored; a rejected id or secret
  // throws here and leaves the keychain and settings untouched.
  plaid_post<VerifyResp>(credentials, "/institutions/get_by_id",
                         {{"institution_id", kCheckInstitution}, {"country_codes", {"US"}}});
  // The secret goes to the keychain; only the id and environment go to the settings file.
  keychain_write(kPlaidSecretAccount, credentials.secret);
  change_config(in.config, [&](AppConfig& c) {
    c.plaid_client_id = credentials.client_id;
    c.plaid_env = credentials.sandbox ? "sandbox" : "production";
  });
  save_config(in.config);
  return nullptr;
}

Value plaid_get_status(ConnectorInputs& in) {
  AppConfig settings = config_snapshot(in.config);
  Value reply = Value::object();
  // Without a data folder neither the keychain nor the store is read, and the reply reports not
  // configured with zero items.
  if (!settings.data_folder) {
    reply["configured"] = false;
    reply["env"] = nullptr;
    reply["item_count"] = 0;
    serialize_last_synced_at(reply, std::nullopt);
    return reply;
  }
  bool has_secret = keychain_read(kPlaidSecretAccount).has_value();
  auto items = select_items_by_kind(load_aggregator_state(*settings.data_folder).items,
                                    AggregatorKind::plaid);
  // Configured needs both the id in the settings and the secret in the keychain.
  reply["configured"] = settings.plaid_client_id.has_value() && has_secret;
  reply["env"] = settings.plaid_env ? Value(*settings.plaid_env) : Value(nullptr);
  reply["item_count"] = items.size();
  serialize_last_synced_at(reply, latest_synced_at(items));
  return reply;
}

Value plaid_create_link_token(ConnectorInputs& in) {
  PlaidCredentials credentials = plaid_load_credentials(in.config);
  // The user id comes from the settings path, so one installation presents the same user on every
  // call.
  json call = {
      {"client_name", "Ducatly"},      {"language", "en"},
      {"country_codes", {"US", "CA"}}, {"user", {{"client_user_id", link_user_id(in.config.path)}}},
      {"products", {"transactions"}},  {"transactions", {{"days_requested", 90}}},
  };
  return plaid_post<LinkTokenResponse>(credentials, "/link/token/create", call).link_token;
}

Value plaid_exchange_public_token(ConnectorInputs& in, const PlaidExchangeArgs& args) {
  // The folder and credentials are checked, and the keychain proven writable, before the exchange
  // call.
  auto data_folder = require_data_folder_to_write(in.config);
  PlaidCredentials credentials = plaid_load_credentials(in.config);
  // A public token is exchanged once: the access token must have a place to stay first.
  keychain_require_writable();
  auto exchange = plaid_post<ExchangeResponse>(credentials, "/item/public_token/exchange",
                                               {{"public_token", args.public_token}});
  try {
    // Each linked item's access token has its own keychain account, named from the item id.
    keychain_write(plaid_item_account(exchange.item_id), exchange.access_token);
  } catch (const CommandError& e) {
    throw CommandError(std::string(e.what()) +
                       ": the bank link was used and cannot be exchanged again; link the bank "
                       "again for a new one");
  }

  std::string name = institution_name(credentials, exchange.access_token);
  std::vector<PlaidAccount> accounts;
  // There is one retry after a pause; a second failure throws with the token already in the
  // keychain and no record written.
  try {
    accounts = plaid_get_accounts(credentials, exchange.access_token);
  } catch (const CommandError&) {
    // Accounts of a freshly linked item are sometimes not ready on the first ask.
    std::this_thread::sleep_for(kAccountsRetryPause);
    accounts = plaid_get_accounts(credentials, exchange.access_token);
  }

  // The lock covers only the read-modify-write of the item list; it is released before the sync,
  // which locks the folder itself.
  std::optional<FolderLock> held(lock_data_folder(data_folder));
  AggregatorState state = load_aggregator_state(data_folder);
  // Linking the same item again replaces its record instead of adding a second one.
  remove_item_record(state, exchange.item_id);
  ItemRecord record;
  record.aggregator = AggregatorKind::plaid;
  record.item_id = exchange.item_id;
  record.institution_name = name;
  for (const auto& a : accounts) record.accounts.push_back(a.info());
  record.connected_at = utc_now();
  state.items.push_back(std::move(record));
  save_aggregator_state(state.items, data_folder);
  held.reset();

  // The initial sync polls until transactions arrive or its time budget runs out; the apply step
  // then writes and imports the rows and stores the item's cursor.
  PlaidSyncResult first = plaid_initial_sync(credentials, exchange.access_token);
  SyncImport applied =
      plaid_apply_sync(in.app, in.paths, data_folder, exchange.item_id, name, accounts, first);

  Value reply = Value::object();
  reply["ok"] = true;
  reply["item_id"] = exchange.item_id;
  reply["institution_name"] = name;
  serialize_touched_months(reply, applied.months);
  // Notes are sent only when the import produced some.
  if (!applied.notes.empty()) reply["notes"] = std::move(applied.notes);
  return reply;
}

Value plaid_list_items(ConnectorInputs& in) {
  auto data_folder = require_data_folder(in.config);
  return reply_item_records(
      select_items_by_kind(load_aggregator_state(data_folder).items, AggregatorKind::plaid));
}

Value plaid_disconnect_item(ConnectorInputs& in, const PlaidDisconnectArgs& args) {
  auto data_folder = require_data_folder_to_write(in.config);
  PlaidCredentials credentials = plaid_load_credentials(in.config);
  const std::string account = plaid_item_account(args.item_id);
  // The outer try swallows a failing keychain read, the inner one a failing remove call; either
  // way the local removal goes on.
  try {
    if (auto token = keychain_read(account)) {
      try {
        plaid_remove_item(credentials, *token);
      } catch (const CommandError&) {
        // The item goes from this machine even when Plaid cannot be told.
      }
    }
  } catch (const CommandError&) {
  }
  // keychain_delete is outside any try, so its failure stops the command before the record is
  // removed.
  keychain_delete(account);
  // The lock is held until the function returns, around the load, removal and save.
  FolderLock held = lock_data_folder(data_folder);
  AggregatorState state = load_aggregator_state(data_folder);
  remove_item_record(state, args.item_id);
  save_aggregator_state(state.items, data_folder);
  return nullptr;
}

Value plaid_clear_credentials(ConnectorInputs& in) {
  auto data_folder = require_data_folder_to_write(in.config);
  auto credentials = credentials_if_any(in.config);
  AggregatorState state = load_aggregator_state(data_folder);
  // Each item is revoked where credentials and its token exist, and its token deleted; every
  // failure is ignored so one bad item does not keep the others.
  for (const auto& record : select_items_by_kind(state.items, AggregatorKind::plaid)) {
    const std::string account = plaid_item_account(record.item_id);
    try {
      auto token = keychain_read(account);
      if (credentials && token) plaid_remove_item(*credentials, *token);
    } catch (const CommandError&) {
    }
    try {
      keychain_delete(account);
    } catch (const CommandError&) {
    }
  }
  std::optional<FolderLock> held(lock_data_folder(data_folder));
  // The store is read again under the lock instead of reusing `state`, and only simplefin items
  // are kept, dropping every Plaid record.
  AggregatorState again = load_aggregator_state(data_folder);
  save_aggregator_state(select_items_by_kind(again.items, AggregatorKind::simplefin), data_folder);
  held.reset();
  try {
    // The shared secret is deleted only after the per-item revocations that needed it.
    keychain_delete(kPlaidSecretAccount);
  } catch (const CommandError&) {
  }
  change_config(in.config, [](AppConfig& c) {
    c.plaid_client_id.reset();
    c.plaid_env.reset();
  });
  save_config(in.config);
  return nullptr;
}

}  // namespace dkt::desktop
