// UTC instants as the connectors store and name things: RFC 3339 text, the raw-file stamp and
// month keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dkt::desktop {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The time the connectors go by: the system's, or the clock set_utc_clock was given.
Instant utc_now();
// Replaces the system clock for utc_now (nullptr gives it back), so that weeks of syncs can be
// played out in seconds.
void set_utc_clock(Instant (*clock)());

// "2025-03-01T14:05:09.123456Z": UTC, with none, 3, 6 or 9 fractional digits as needed.
std::string format_rfc3339(Instant t);

// Any RFC 3339 date-time with "Z" or a numeric offset, converted to UTC; nothing otherwise.
std::optional<Instant> parse_rfc3339(std::string_view text);

// "%Y-%m-%dT%H%M%S" in UTC, as 2025-03-14T093015.
std::string utc_stamp(Instant t);

// "YYYY-MM" of the instant in UTC.
std::string month_key(Instant t);

// The UTC month of a Unix time, or nothing when it has no four-digit year.
std::optional<std::string> month_of_unix_seconds(std::int64_t seconds);

// Whole Unix seconds, any fraction dropped toward the past.
std::int64_t unix_seconds(Instant t);

}  // namespace dkt::desktop
