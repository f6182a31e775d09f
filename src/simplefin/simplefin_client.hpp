// The two SimpleFIN requests: claiming a setup token for the access URL, and fetching the
// accounts with their transactions through that URL. Both refuse to send credentials to a
// URL that is not https, unless it points at this machine's loopback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/connectors/date_time.hpp"
#include "src/simplefin/simplefin_records.hpp"

namespace dkt::desktop {

// Strict standard Base64: padding required, no other characters, unused bits zero.
std::optional<std::string> decode_base64_strict(const std::string& text);

// The claim URL a setup token decodes to, checked before anything is sent. Throws
// CommandError.
std::string simplefin_claim_url(const std::string& setup_token);

// The access URL that the claim URL answers, trimmed. A bridge answers a claim once. Throws
// CommandError.
std::string simplefin_claim(const std::string& claim_url);

// Where a sync's window starts: 30 days before the earliest sync time, since bridges learn of
// rows after the time they were posted, but the look-back goes no further than the first
// sync's 90 days before now; nothing when there was no sync yet (the fetch's default). It
// also reaches back to the start of `oldest_pending` (YYYY-MM-DD), the day of a pending row
// still to be asked about, and the days before it that its posted form may carry, when those
// 90 days hold that whole day; no further than the 90 days.
std::optional<std::int64_t> simplefin_sync_start(
    std::optional<Instant> earliest_sync, Instant now,
    const std::optional<std::string>& oldest_pending = std::nullopt);

// The first day (YYYY-MM-DD, UTC) that the 90 days before now hold whole.
std::string simplefin_first_whole_day(Instant now);

// The span of posting times a fetch asks for, in Unix seconds: [start or now - 90 days,
// now + 1 day].
struct SimplefinWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
SimplefinWindow simplefin_window(std::optional<std::int64_t> start, Instant now);

// GET <access URL>/accounts for its window, the URL's user name
// and password sent as Basic authentication only. `now` is the sync time the caller stores.
// Throws CommandError.
SimplefinResponse simplefin_fetch_accounts(const std::string& access_url,
                                           std::optional<std::int64_t> start, Instant now);

}  // namespace dkt::desktop
