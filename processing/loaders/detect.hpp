// Source detection and loader dispatch, and the two shape tests that detection shares with
// the generic loaders.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "processing/loaders/loader.hpp"
#include "processing/text/regex.hpp"

namespace dkt {

// One of the 22 portal ids, "unknown" included.
std::string detect_portal(const fs::path& path);

// Detects again and runs that portal's loader. `notes` (the run's advisory list, may be null)
// goes to the PayPal loader only; `portal_config` has no effect.
void load_any(const fs::path& path, const Json& portal_config, Json* notes, const Sink& sink);

namespace detail {

// Header words that mark a date column.
inline constexpr std::array<std::string_view, 8> GENERIC_DATE_HEADER_TOKENS = {
    "date", "posted", "transaction", "trans", "effective", "completed", "when", "settled"};

// A line that starts with a date and has text after it: group 1 the date, group 2 the rest.
const text::Regex& GENERIC_PDF_DATE_PREFIX_RE();
// A line that holds only a date: group 1 the date.
const text::Regex& GENERIC_PDF_DATE_ONLY_RE();

// A header line with a date word and at least one delimiter.
bool is_date_header_line(std::string_view line);
// Three or more dated lines ending in an amount (a date alone on a line counts when the
// next line ends in an amount).
bool has_generic_pdf_lines(std::string_view text);

}  // namespace detail

}  // namespace dkt
