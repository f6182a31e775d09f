// Plaid's reply records, read by key name (other keys ignored), and the transaction and
// account records as the raw Plaid files carry them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/commands/reply.hpp"
#include "src/connectors/aggregator_store.hpp"

namespace dkt::desktop {

struct PlaidTransaction {
  std::string transaction_id;
  std::string account_id;
  std::string date;
  double amount = 0;
  std::optional<std::string> name;
  std::optional<std::string> merchant_name;
  std::optional<std::string> iso_currency_code;
  std::optional<bool> pending;
  std::optional<std::string> payment_channel;
  // A posted transaction's pending form, which Plaid removes as it posts.
  std::optional<std::string> pending_transaction_id;

  static PlaidTransaction decode(const nlohmann::json& v);
  Value value() const;
};

struct PlaidAccount {
  std::string account_id;
  std::string name;
  std::optional<std::string> mask;
  std::optional<std::string> subtype;

  static PlaidAccount decode(const nlohmann::json& v);
  static PlaidAccount from_info(const AccountInfo& info);
  AccountInfo info() const;
  Value value() const;
};

struct RemovedTx {
  std::string transaction_id;

  static RemovedTx decode(const nlohmann::json& v);
};

struct TxSyncResp {
  std::vector<PlaidTransaction> added;
  std::vector<PlaidTransaction> modified;
  std::vector<RemovedTx> removed;
  std::string next_cursor;
  bool has_more = false;

  static TxSyncResp decode(const nlohmann::json& v);
};

struct LinkTokenResponse {
  std::string link_token;
  std::string expiration;
  static LinkTokenResponse decode(const nlohmann::json& v);
};

struct ExchangeResponse {
  std::string access_token;
  std::string item_id;
  static ExchangeResponse decode(const nlohmann::json& v);
};

struct ItemGetResponse {
  std::optional<std::string> institution_id;  // of its `item`
  static ItemGetResponse decode(const nlohmann::json& v);
};

struct InstitutionResp {
  std::string name;  // of its `institution`
  static InstitutionResp decode(const nlohmann::json& v);
};

struct AccountsResp {
  std::vector<PlaidAccount> accounts;
  static AccountsResp decode(const nlohmann::json& v);
};

// The credential check needs only a JSON object back.
struct VerifyResp {
  static VerifyResp decode(const nlohmann::json& v);
};

}  // namespace dkt::desktop
