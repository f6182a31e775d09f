// Statement dates to "YYYY-MM-DD", and the month keys ("YYYY-MM") built on them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dkt {

// "YYYY-MM-DD", or throws ValueError("Unrecognized date: '<trimmed>'").
std::string parse_date(std::string_view text);
std::string month_key(std::string_view date);
std::string previous_month(std::optional<std::chrono::year_month_day> day = std::nullopt);
// Today's local date as "YYYY-MM-DD".
std::string today_local();

}  // namespace dkt
