// plaid_sync: every linked Plaid item from its stored cursor, in stored order.
#include <set>

#include "src/commands/connector_commands.hpp"
#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/keychain.hpp"
#include "src/connectors/raw_files.hpp"
#include "src/plaid/plaid_sync.hpp"

namespace dkt::desktop {

// The data folder and the credentials are checked before any item is read, so neither failure
// leaves a partial sync. Items run one after another, and a CommandError from any item propagates
// out of the loop. Items applied before it keep their files and stored cursors.
Value plaid_sync(ConnectorInputs& in) {
  auto data_folder = require_data_folder_to_write(in.config);
  PlaidCredentials credentials = plaid_load_credentials(in.config);
  auto records =
      select_items_by_kind(load_aggregator_state(data_folder).items, AggregatorKind::plaid);

  size_t added = 0, modified = 0, removed = 0;
  // A set, so a month touched by two items is listed once and comes out ascending.
  std::set<std::string> touched;
  Value notes = Value::array();
  for (const auto& record : records) {
    auto token = keychain_read(plaid_item_account(record.item_id));
    // An item whose access token is missing from the keychain is skipped silently: it adds no rows
    // and no months.
    if (!token) continue;
    PlaidSyncResult result = plaid_transactions_sync(credentials, *token, record.cursor);
    std::vector<PlaidAccount> accounts;
    for (const auto& a : record.accounts) accounts.push_back(PlaidAccount::from_info(a));
    SyncImport applied = plaid_apply_sync(in.app, in.paths, data_folder, record.item_id,
                                          record.institution_name, accounts, result);
    // These totals count the rows Plaid sent for each item, summed over every item that was
    // synced.
    added += result.added.size();
    modified += result.modified.size();
    removed += result.removed.size();
    touched.insert(applied.months.begin(), applied.months.end());
    for (auto& note : applied.notes) notes.push_back(std::move(note));
  }

  Value reply = Value::object();
  reply["ok"] = true;
  reply["added"] = added;
  reply["modified"] = modified;
  reply["removed"] = removed;
  serialize_touched_months(reply, {touched.begin(), touched.end()});
  // The notes key appears only when some item's import produced a note.
  if (!notes.empty()) reply["notes"] = std::move(notes);
  return reply;
}

}  // namespace dkt::desktop
