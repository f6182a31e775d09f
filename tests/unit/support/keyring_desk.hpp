// A bank-feed desk whose keychain starts without the shared entries, for the suites that run
// against a real Secret Service (their tests share one keyring, one after the other).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/date_time.hpp"
#include "src/connectors/keychain.hpp"
#include "support/connector_desk.hpp"

namespace dkt::desktop::testing {

struct KeyringDesk : ConnectorDesk {
  KeyringDesk() {
    keychain_delete(kPlaidSecretAccount);
    keychain_delete(kSimplefinAccessUrlAccount);
  }

  // Stored Plaid credentials, as a successful save leaves them.
  void plaid_credentials(const std::string& client_id, const std::string& secret,
                         bool sandbox = true) {
    keychain_write(kPlaidSecretAccount, secret);
    change_config(config, [&](AppConfig& c) {
      c.plaid_client_id = client_id;
      c.plaid_env = sandbox ? "sandbox" : "production";
    });
  }

  static ItemRecord record(AggregatorKind kind, const std::string& item_id,
                           std::optional<std::string> synced_at = std::nullopt) {
    ItemRecord r;
    r.aggregator = kind;
    r.item_id = item_id;
    r.institution_name = "Bank of " + item_id;
    r.accounts = {{"acc-1", "Chequing", "0042", "checking"}};
    if (synced_at) r.last_synced_at = parse_rfc3339(*synced_at);
    r.connected_at = *parse_rfc3339("2024-01-01T00:00:00Z");
    return r;
  }

  // The processed month's rows as stored.
  nlohmann::json month_rows(const std::string& month) const {
    return nlohmann::json::parse(read_file(data / "processed" / (month + ".json")))["transactions"];
  }
};

// The connectors' clock stopped at the instant last set, while it lives.
struct StoppedClock {
  explicit StoppedClock(Instant at) {
    stopped_at = at;
    set_utc_clock(&now);
  }
  ~StoppedClock() { set_utc_clock(nullptr); }
  void set(Instant at) { stopped_at = at; }
  static Instant now() { return stopped_at; }
  static inline Instant stopped_at;
};

// Runs `sync` once, then twice more a minute later, both within one second of the connectors'
// clock.
inline void sync_then_twice_in_one_second(const std::function<void()>& sync) {
  using namespace std::chrono;
  const Instant second = floor<seconds>(utc_now()) + minutes(1);
  StoppedClock clock(second - minutes(1));
  sync();
  clock.set(second + milliseconds(200));
  sync();
  clock.set(second + milliseconds(700));
  sync();
}

}  // namespace dkt::desktop::testing
