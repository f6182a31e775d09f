// The SimpleFIN accounts reply, read by key name (other keys ignored, a repeated key
// refused), and its records as the raw SimpleFIN files carry them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/commands/reply.hpp"

namespace dkt::desktop {

struct SimplefinOrg {
  std::optional<std::string> domain;
  std::optional<std::string> name;
  std::optional<std::string> sfin_url;
};

struct SimplefinTransaction {
  std::string id;
  std::int64_t posted = 0;
  std::string amount;
  std::string description;
  std::optional<std::string> payee;
  std::optional<std::string> memo;
  std::optional<bool> pending;
};

struct SimplefinAccount {
  std::string id;
  std::string name;
  std::string currency;
  std::string balance;
  SimplefinOrg org;
  std::vector<SimplefinTransaction> transactions;
};

struct SimplefinResponse {
  std::vector<std::string> errors;
  std::vector<SimplefinAccount> accounts;
};

// Nothing when the text is no SimplefinResponse.
std::optional<SimplefinResponse> parse_simplefin_response(const std::string& text);

// The account with the given transactions in place of its own, in the file's key order.
Value simplefin_account_value(const SimplefinAccount& account,
                              const std::vector<const SimplefinTransaction*>& transactions);

}  // namespace dkt::desktop
