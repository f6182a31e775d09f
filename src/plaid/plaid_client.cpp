/*
 * Sends Plaid API calls and sorts out their outcomes. plaid_load_credentials gathers the client id
 * from the settings and the secret from the keychain, plaid_base_url picks the host, and
 * plaid_post_json merges the credentials into the call, posts it and returns the parsed reply or
 * throws a CommandError. A non-2xx reply prefers the service's own error_message over a generic
 * status text.
 */
#include "src/plaid/plaid_client.hpp"

#include <cstdlib>

#include "src/connectors/http_client.hpp"
#include "src/connectors/keychain.hpp"
#include "src/json/checked_parse.hpp"

namespace dkt::desktop {

using nlohmann::json;

namespace {

// An unset variable and an empty one both mean the published host.
std::string host_from(const char* variable, const char* published) {
  const char* value = std::getenv(variable);
  return value && *value ? value : published;
}

}  // namespace

std::string plaid_base_url(bool sandbox) {
  return sandbox ? host_from("DKT_PLAID_SANDBOX_URL", "https://sandbox.plaid.com")
                 : host_from("DKT_PLAID_PRODUCTION_URL", "https://production.plaid.com");
}

PlaidCredentials plaid_load_credentials(ConfigState& config) {
  AppConfig settings = config_snapshot(config);
  if (!settings.plaid_client_id) throw CommandError("Plaid credentials not configured");
  auto secret = keychain_read(kPlaidSecretAccount);
  if (!secret) throw CommandError("Plaid secret missing from keychain");
  // Any plaid_env other than exactly "sandbox", including none, selects production.
  return {*settings.plaid_client_id, *secret, settings.plaid_env == "sandbox"};
}

std::optional<std::string> plaid_error_message(const std::string& body) {
  // A body that does not parse to a JSON object gives nothing, as does an error_message that is
  // not a string.
  json doc = parse_or_discarded(body);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("error_message");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json plaid_post_json(const PlaidCredentials& credentials, const std::string& path,
                     const json& call) {
  // The sorted object type keeps the body's keys in byte order at every depth.
  json body = {{"client_id", credentials.client_id}, {"secret", credentials.secret}};
  // Caller keys are written after the credentials, so a call that carries client_id or secret
  // replaces them.
  for (const auto& [key, value] : call.items()) body[key] = value;

  auto client = build_http_client();
  HttpResult result =
      client->post(plaid_base_url(credentials.sandbox) + path, "application/json", body.dump());
  client.reset();
  if (result.outcome == HttpResult::Outcome::not_sent) throw CommandError("POST " + path);
  if (result.outcome == HttpResult::Outcome::body_unreadable) {
    throw CommandError("read response body");
  }
  // E.g. a 400 whose body is {"error_message":"bad token"} throws "bad token"; a 503 with an HTML
  // body throws the path and the status text.
  if (result.status < 200 || result.status > 299) {
    if (auto message = plaid_error_message(result.body)) throw CommandError(*message);
    throw CommandError("Plaid " + path + " returned HTTP " + status_text(result.status));
  }
  CheckedJson reply;
  try {
    reply = parse_checked(result.body);
  } catch (const json::parse_error&) {
    throw CommandError("parse Plaid response JSON");
  }
  // parse_checked reports repeated keys instead of failing, so a reply with a duplicate key is
  // refused here like unparseable text.
  if (!reply.repeated.empty()) throw CommandError("parse Plaid response JSON");
  return std::move(reply.value);
}

}  // namespace dkt::desktop
