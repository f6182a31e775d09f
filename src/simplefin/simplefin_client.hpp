// The two SimpleFIN requests: claiming a setup token for the access URL, and fetching the
// accounts with their transactions through that URL. Both refuse to send credentials to a
// URL that is not https, unless it points at this machine's loopback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/simplefin/simplefin_records.hpp"

namespace dkt::desktop {

// Strict standard Base64: padding required, no other characters, unused bits zero.
std::optional<std::string> decode_base64_strict(const std::string& text);

// The access URL that the setup token's claim URL answers, trimmed. Throws CommandError.
std::string simplefin_claim(const std::string& setup_token);

// GET <access URL>/accounts for [start or now - 90 days, now + 1 day], the URL's user name
// and password sent as Basic authentication only. Throws CommandError.
SimplefinResponse simplefin_fetch_accounts(const std::string& access_url,
                                           std::optional<std::int64_t> start);

}  // namespace dkt::desktop
