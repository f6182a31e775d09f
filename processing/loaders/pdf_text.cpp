/*
 * Finds and runs the external pdftotext tool and turns its output into lines, columns and dates
 * for the statement loaders. resolve_pdftotext chooses the executable from an environment
 * variable, a copy in the development checkout or PATH. pdftotext_mode runs it under a time limit
 * and turns launch failures, timeouts and near-empty output into exceptions. The remaining helpers
 * split and trim lines and measure them in code points. They also work out the year and closing
 * month for dates printed without a year, falling back to the current year.
 */
#include "processing/loaders/pdf_text.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "processing/errors.hpp"
#include "processing/process/child.hpp"
#include "processing/records/dates.hpp"
#include "processing/records/quoted.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt::detail {

namespace fs = std::filesystem;

namespace {

// Used when DKT_PDFTOTEXT_TIMEOUT_MS is unset, empty, not a whole number or not positive.
constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

// The copy a development checkout keeps in the desktop project's vendor folder, beside
// processing/ (this file lives in processing/loaders/). Linux relies on PATH alone.
std::optional<fs::path> development_tool() {
#if defined(__APPLE__) || defined(_WIN32)
  // __FILE__ is fixed at compile time, so the three parent_path calls climb from
  // processing/loaders to the checkout root on the machine that built it.
  const fs::path vendor =
      fs::path(__FILE__).parent_path().parent_path().parent_path() / "src" / "vendor";
  // With ec, a failed filesystem check returns false instead of throwing.
  std::error_code ec;
#endif
#if defined(__APPLE__)
  const fs::path tool = vendor / "poppler-mac" / "bin" / "pdftotext";
  // On macOS the file must also be executable, while on Windows existing is enough.
  if (fs::is_regular_file(tool, ec) && ::access(tool.c_str(), X_OK) == 0) return tool;
#elif defined(_WIN32)
  const fs::path tool = vendor / "poppler-win" / "bin" / "pdftotext.exe";
  if (fs::is_regular_file(tool, ec)) return tool;
#endif
  return std::nullopt;
}

std::chrono::milliseconds extraction_timeout() {
  const char* value = std::getenv("DKT_PDFTOTEXT_TIMEOUT_MS");
  if (!value || !*value) return kDefaultTimeout;
  char* end = nullptr;
  const long long ms = std::strtoll(value, &end, 10);
  // The whole value must be digits: "1500" gives 1.5 s, while "15s" or "0" give the default.
  if (*end != '\0' || ms <= 0) return kDefaultTimeout;
  return std::chrono::milliseconds(ms);
}

std::string describe_limit(std::chrono::milliseconds limit) {
  // Whole seconds read as seconds: 60000 gives "60 seconds" and 1500 gives "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    // Each argument is quoted so the command in a timeout message shows its exact arguments.
    out += dkt::quoted(arg);
  }
  return out;
}

}  // namespace

std::string resolve_pdftotext() {
  if (const char* env = std::getenv("DKT_PDFTOTEXT"); env && *env) {
    std::error_code ec;
    // A value that is not a regular file is ignored without error, and the search goes on.
    if (fs::is_regular_file(env, ec)) return env;
  }
  if (auto tool = development_tool()) return tool->string();
  return "pdftotext";
}

std::string pdftotext_mode(const fs::path& pdf, std::string_view mode) {
  const std::string tool = resolve_pdftotext();
  std::vector<std::string> argv{tool};
  // Any other mode, such as the "" that pdftotext(pdf, false) passes, adds no flag.
  if (mode == "layout") argv.push_back("-layout");
  if (mode == "raw") argv.push_back("-raw");
  // A relative path starting with "-" would read as one of the tool's options.
  const std::string path = pdf.string();
  argv.push_back(path.starts_with("-") ? "./" + path : path);
  // The output name "-" sends the text to standard output, where result.out collects it.
  argv.push_back("-");

  process::Options options;
  options.timeout = extraction_timeout();
  process::Result result;
  try {
    result = process::run(argv, options);
  } catch (const FileNotFoundError&) {
    // A tool given by path that exists but will not start is the system's error, not a
    // missing installation.
    if (tool.find('/') != std::string::npos && ::access(tool.c_str(), F_OK) == 0 &&
        ::access(tool.c_str(), X_OK) != 0) {
      // errno here is the one set by the failed X_OK check just before.
      throw OSError(std::string(std::strerror(errno)) + ": " + dkt::quoted(tool));
    }
    throw RuntimeError(
        "PDF processing tool not installed — install Poppler (brew install poppler / choco "
        "install poppler) and retry.");
  }
  if (result.timed_out) {
    throw TimeoutError("Command " + command_text(argv) + " timed out after " +
                       describe_limit(*options.timeout));
  }
  std::string out = text::sanitize_utf8(result.out);
  // Invalid UTF-8 is replaced before counting, and fewer than 100 code points after trimming
  // counts as no text.
  if (text::cp_count(text::trim(out)) < 100) {
    throw RuntimeError(
        "PDF has no extractable text (it may be scanned/image-only or password-protected). "
        "Export a text-native PDF or CSV instead.");
  }
  return out;
}

std::string pdftotext(const fs::path& pdf, bool layout) {
  return pdftotext_mode(pdf, layout ? "layout" : "");
}

// Empty text gives one empty line, and a trailing newline gives a trailing empty line; a "\r"
// before "\n" stays in the line.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string rstrip(std::string_view line) {
  size_t end = 0;
  for (size_t i = 0; i < line.size();) {
    // Since next_cp has already moved i past the code point, end becomes the byte offset just
    // after the last non-space; an all-space line gives "".
    if (!text::is_space(text::next_cp(line, i))) end = i;
  }
  return std::string(line.substr(0, end));
}

size_t column_of(std::string_view line, size_t byte_offset) {
  return text::cp_count(line.substr(0, byte_offset));
}

int ascii_int(std::string_view digits) {
  if (digits.empty()) return -1;
  int value = 0;
  for (char c : digits) {
    // There is no sign or space handling: "07" gives 7 and "-7" gives -1.
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

int first_statement_year(std::string_view text,
                         std::initializer_list<const text::Regex*> patterns) {
  for (const text::Regex* pattern : patterns) {
    const auto m = pattern->find(text);
    if (!m) continue;
    const int year = ascii_int(*m->group(1));
    // A match outside 2000-2100 does not end the search; the next pattern is tried.
    if (year >= 2000 && year <= 2100) return year;
  }
  // Uses the first four characters of today's local date.
  return ascii_int(today_local().substr(0, 4));
}

int statement_year(std::string_view text) {
  using text::Regex;
  static const Regex ending(R"(period\s+ending\s+\w+\s+\d+,\s+(\d{4}))", Regex::IgnoreCase);
  static const Regex date(R"(Statement\s+date\s+\w+\.?\s+\d+,\s+(\d{4}))", Regex::IgnoreCase);
  static const Regex period(R"(Statement\s+period\s+\w+\.?\s+\d+,\s+(\d{4}))", Regex::IgnoreCase);
  static const Regex any(
      R"((?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\w*\.?\s+\d+,\s+(\d{4}))",
      Regex::IgnoreCase);
  // Patterns go from the most specific heading to any "Mon d, yyyy" date in the text.
  return first_statement_year(text, {&ending, &date, &period, &any});
}

int month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonthsLong{
      "january", "february", "march",     "april",   "may",      "june",
      "july",    "august",   "september", "october", "november", "december"};
  const std::string lower = text::to_lower(name);
  for (size_t i = 0; i < kMonthsLong.size(); ++i) {
    // A three-letter prefix also matches, so "Sep" gives 9 but "Sept" gives 0.
    if (lower == kMonthsLong[i] || (lower.size() == 3 && kMonthsLong[i].starts_with(lower))) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

int statement_closing_month(std::string_view text) {
  static const text::Regex re(
      R"(period\s+ending\s+(January|February|March|April|May|June|July|August|September|October|November|December))",
      text::Regex::IgnoreCase);
  const auto m = re.find(text);
  return m ? month_number(*m->group(1)) : 0;
}

int statement_closing_month_mc(std::string_view text) {
  static const text::Regex re(
      R"(Statement\s+date\s+(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec))",
      text::Regex::IgnoreCase);
  const auto m = re.find(text);
  return m ? month_number(*m->group(1)) : 0;
}

std::string statement_row_date(int year, int closing, int month, int day) {
  // A row month later than the closing month belongs to the year before: year 2024, closing 2,
  // month 11 gives 2023-11-dd. Closing 0 leaves the year unchanged.
  if (closing != 0 && month > closing) --year;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

}  // namespace dkt::detail
