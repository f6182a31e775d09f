// Statement dates to "YYYY-MM-DD", and the month keys ("YYYY-MM") built on them.
#pragma once

#include <chrono>
#include <cstdint>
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
// The Unix time a "YYYY-MM-DD" day begins at, in UTC; none for another text.
std::optional<int64_t> day_start(std::string_view date);

}  // namespace dkt
