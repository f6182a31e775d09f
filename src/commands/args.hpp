// The argument records that commands take under the key `args`, and their reading rules: an
// object keyed by field name (other keys ignored, a field given twice refused) or an array of
// the field values in order; a missing or null optional field is absent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dkt::desktop {

struct ProcessArgs {
  std::optional<std::string> input_dir;
  std::optional<std::vector<std::string>> input_files;
  bool no_bundle = false;
};

struct RecatArgs {
  std::string month;
  std::string tx_id;
  std::string category;
  std::string subcategory;
  bool update_cache = true;
};

struct DeleteArgs {
  std::string month;
  std::string tx_id;
};

struct ResolveReconArgs {
  std::string month;
  std::int64_t issue_index = 0;
};

struct PlaidSaveCredentialsArgs {
  std::string client_id;
  std::string secret;
  std::optional<std::string> env;
};

struct PlaidExchangeArgs {
  std::string public_token;
};

struct PlaidDisconnectArgs {
  std::string item_id;
};

struct SimplefinSaveTokenArgs {
  std::string setup_token;
};

// The reader's own complaint ("missing field `month`", "invalid type: ..."), which the
// dispatcher wraps with the key and the command.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "null", "boolean `true`", "integer `5`", "string \"x\"", ... for type errors.
std::string describe_json(const nlohmann::json& value);

// Each reader takes the value under `args` and the field names that occurred twice in it.
using RepeatedFields = std::vector<std::string>;
ProcessArgs read_process_args(const nlohmann::json& v, const RepeatedFields& repeated);
RecatArgs read_recat_args(const nlohmann::json& v, const RepeatedFields& repeated);
DeleteArgs read_delete_args(const nlohmann::json& v, const RepeatedFields& repeated);
ResolveReconArgs read_resolve_recon_args(const nlohmann::json& v, const RepeatedFields& repeated);
PlaidSaveCredentialsArgs read_plaid_save_credentials_args(const nlohmann::json& v,
                                                          const RepeatedFields& repeated);
PlaidExchangeArgs read_plaid_exchange_args(const nlohmann::json& v, const RepeatedFields& repeated);
PlaidDisconnectArgs read_plaid_disconnect_args(const nlohmann::json& v,
                                               const RepeatedFields& repeated);
SimplefinSaveTokenArgs read_simplefin_save_token_args(const nlohmann::json& v,
                                                      const RepeatedFields& repeated);

}  // namespace dkt::desktop
