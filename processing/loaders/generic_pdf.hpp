// The loader for PDF statements of banks without a loader of their own: lines of the layout text
// that start with a date and end with an amount, the amount being the transaction's rather than
// the running balance, and short dates completed with the statement's year.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "processing/loaders/loader.hpp"

namespace dkt {

// Throws the PDF tool's errors before its first row.
void load_generic_pdf(const fs::path& path, const Sink& sink);
// The same on the layout text the PDF tool gave for the file at `path`.
void load_generic_pdf_text(const std::string& text, const fs::path& path, const Sink& sink);

namespace detail {

// Year of the statement's closing or statement date; the current year when none is found.
int find_generic_statement_year(std::string_view text);

// "YYYY-MM-DD" of a full date, or of a short one ("Apr. 15", "Jan 5") in the statement year.
std::optional<std::string> parse_short_or_full_date(std::string_view text, int statement_year);

}  // namespace detail
}  // namespace dkt
