// PDF statements as text: finding and running the pdftotext tool, splitting its output into
// lines, and inferring the year of statements that print dates without one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "processing/text/regex.hpp"

namespace dkt::detail {

// DKT_PDFTOTEXT when it names a regular file, else the development tool folder's copy (macOS
// and Windows only), else "pdftotext" to be looked up on PATH.
std::string resolve_pdftotext();

// The tool's standard output for the whole PDF in "layout" or "raw" mode (any other mode runs
// the tool without a mode flag). Throws with the "not installed" or "no extractable text"
// message, a TimeoutError after 60 seconds (DKT_PDFTOTEXT_TIMEOUT_MS, when set, shortens this
// for tests), or the system's error when the tool exists but cannot be run.
std::string pdftotext_mode(const std::filesystem::path& pdf, std::string_view mode);
std::string pdftotext(const std::filesystem::path& pdf, bool layout = true);

// Lines of the tool's text, split at "\n".
std::vector<std::string> text_lines(std::string_view text);
// The line without trailing white space.
std::string rstrip(std::string_view line);
// Code points before a byte offset: the column of a match in a layout line.
size_t column_of(std::string_view line, size_t byte_offset);

// 1-12 for an English month name or its three-letter abbreviation, any case; 0 otherwise.
int month_number(std::string_view name);
// Value of a run of ASCII digits; -1 when it holds anything else (\d also matches other
// scripts' digits).
int ascii_int(std::string_view digits);
// The first group-1 year from 2000 to 2100 among the first match of each pattern, in order;
// the current year when none gives one.
int first_statement_year(std::string_view text, std::initializer_list<const text::Regex*> patterns);
// Year of the statement's closing date; the current year when the text names none.
int statement_year(std::string_view text);
// Month 1-12 of "period ending <Month>" / "Statement date <Mon>", 0 when absent.
int statement_closing_month(std::string_view text);
int statement_closing_month_mc(std::string_view text);
// A statement closing in month `closing` also lists rows of later months of the year before.
std::string statement_row_date(int year, int closing, int month, int day);

}  // namespace dkt::detail
