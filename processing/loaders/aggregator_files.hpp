// Loaders for the raw files the bank-feed connectors write (Plaid and SimpleFIN downloads),
// and the Plaid removal step that marks stored rows of every month document as deleted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "processing/loaders/loader.hpp"

namespace dkt {

// The raw member of a posted Plaid row that names the pending form it replaces.
inline constexpr const char* kPlaidPendingId = "plaid_pending_transaction_id";

void load_plaid_json(const fs::path& path, const Sink& sink);
void load_simplefin_json(const fs::path& path, const Sink& sink);

// The non-empty transaction ids a Plaid removal file lists, in its order.
std::vector<std::string> plaid_removed_ids(const fs::path& path);

// Runs at once: marks every stored row whose Plaid id the file lists, saves the changed month
// documents and answers how many rows it marked.
int apply_plaid_removed(const fs::path& path);

namespace detail {

struct AccountLabel {
  std::string label;
  std::string last4;
  std::string id;  // the bridge's name for a SimpleFIN account; labels change, it does not
};

// Keyed by Plaid account id.
using PlaidAccounts = std::map<std::string, AccountLabel>;

AccountLabel plaid_account_label(const Json& account);
// No value for a transaction the loader skips.
std::optional<Transaction> plaid_tx_to_transaction(const Json& tx, const PlaidAccounts& accounts,
                                                   const std::string& institution,
                                                   const std::string& source_file);

AccountLabel simplefin_account_label(const Json& account);
std::optional<Transaction> simplefin_tx_to_transaction(const Json& tx, const AccountLabel& account,
                                                       const std::string& institution,
                                                       const std::string& source_file);

}  // namespace detail

}  // namespace dkt
