// Every Plaid call goes through plaid_post: the caller's keys plus the API credentials, sent
// to the host the credentials choose, the answer decoded as the caller's reply record or
// turned into one error message.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "src/commands/reply.hpp"
#include "src/config/app_config.hpp"

namespace dkt::desktop {

struct PlaidCredentials {
  std::string client_id;
  std::string secret;
  bool sandbox = false;
};

// Plaid's published hosts; DKT_PLAID_PRODUCTION_URL and DKT_PLAID_SANDBOX_URL, when set and
// not empty, stand in for them (tests point them at loopback servers).
std::string plaid_base_url(bool sandbox);

// From the settings and the keychain's "plaid_secret". Throws CommandError
// "Plaid credentials not configured", the keychain's message, or
// "Plaid secret missing from keychain".
PlaidCredentials plaid_load_credentials(ConfigState& config);

// The string `error_message` of a JSON object body, if there is one.
std::optional<std::string> plaid_error_message(const std::string& body);

// The parsed 2xx reply. Throws CommandError with the client phrase, "POST <path>",
// "read response body", "parse Plaid response JSON" or the error status's message.
nlohmann::json plaid_post_json(const PlaidCredentials& credentials, const std::string& path,
                               const nlohmann::json& call);

// Thrown by a reply record's decoder for a reply it cannot read.
struct PlaidDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reply is a record with `static Reply decode(const nlohmann::json&)`; nlohmann::json itself
// takes any value.
template <class Reply>
Reply plaid_post(const PlaidCredentials& credentials, const std::string& path,
                 const nlohmann::json& call) {
  nlohmann::json reply = plaid_post_json(credentials, path, call);
  if constexpr (std::is_same_v<Reply, nlohmann::json>) {
    return reply;
  } else {
    try {
      return Reply::decode(reply);
    } catch (const PlaidDecodeError&) {
      throw CommandError("parse Plaid response JSON");
    } catch (const nlohmann::json::exception&) {
      throw CommandError("parse Plaid response JSON");
    }
  }
}

}  // namespace dkt::desktop
