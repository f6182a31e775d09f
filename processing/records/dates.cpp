/*
 * Reads statement date texts into "YYYY-MM-DD" and derives month keys, the previous month and UTC
 * day starts from such dates. parse_date trims the input and tries six fixed patterns in turn:
 * ISO, slash, eight digits, abbreviated month name, full month name, then day-abbreviation-year.
 * Each match goes through make_day, which checks the calendar, so a match naming an impossible day
 * lets the next pattern try. previous_month and today_local read the local clock when no day is
 * given.
 */
#include "processing/records/dates.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "processing/errors.hpp"
#include "processing/records/quoted.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

using text::Regex;

namespace {

const char* kMonthAbbr[] = {"jan", "feb", "mar", "apr", "may", "jun",
                            "jul", "aug", "sep", "oct", "nov", "dec"};
const char* kMonthFull[] = {"january", "february", "march",     "april",   "may",      "june",
                            "july",    "august",   "september", "october", "november", "december"};

// Folds ASCII case, then returns 1 to 12, or 0 when the name is not in the chosen list; callers
// test the 0 as false. "may" is in both lists, so either form accepts it.
int month_from_name(const std::string& name, bool full) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int m = 0; m < 12; ++m)
    if (lower == (full ? kMonthFull[m] : kMonthAbbr[m])) return m + 1;
  return 0;
}

// The year range keeps the four-digit format true, and chrono's ok() rejects days a month lacks:
// (2023, 2, 29) gives none, while (2024, 2, 29) gives "2024-02-29".
std::optional<std::string> make_day(int y, int m, int d) {
  using namespace std::chrono;
  if (y < 1 || y > 9999) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return std::string(buf);
}

}  // namespace

std::string parse_date(std::string_view input) {
  std::string s = text::trim(input);
  static const Regex iso(R"((\d{4})-(\d{1,2})-(\d{1,2}))");
  static const Regex slash(R"((\d{1,2})/(\d{1,2})/(\d{4}))");
  static const Regex compact(R"((\d{4})(\d{2})(\d{2}))");
  static const Regex abbr(R"(([A-Za-z]{3})\s+(\d{1,2}),\s+(\d{4}))");
  static const Regex full(R"(([A-Za-z]+)\s+(\d{1,2}),\s+(\d{4}))");
  static const Regex dashed(R"((\d{1,2})-([A-Za-z]{3})-(\d{4}))");
  // The groups exist because full_match succeeded, and they hold at most four digits, so stoi
  // cannot overflow here.
  auto num = [](const text::Match& m, size_t g) { return std::stoi(*m.group(g)); };
  auto ascii = [](const std::string& t) {
    for (char c : t)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  };
  // Text with any byte at or above 0x80 skips every pattern and reaches the ValueError, so only
  // ASCII dates are read.
  if (ascii(s)) {
    std::optional<std::string> day;
    if (auto m = iso.full_match(s)) day = make_day(num(*m, 1), num(*m, 2), num(*m, 3));
    if (!day)
      if (auto m = slash.full_match(s)) {
        // Month first, then day first when that is no date: "03/04/2024" gives 2024-03-04, while
        // "25/04/2024" fails as month 25 and gives 2024-04-25.
        day = make_day(num(*m, 3), num(*m, 1), num(*m, 2));
        if (!day) day = make_day(num(*m, 3), num(*m, 2), num(*m, 1));
      }
    if (!day)
      if (auto m = compact.full_match(s)) day = make_day(num(*m, 1), num(*m, 2), num(*m, 3));
    if (!day)
      if (auto m = abbr.full_match(s))
        if (int mo = month_from_name(*m->group(1), false))
          day = make_day(num(*m, 3), mo, num(*m, 2));
    // Reached when the abbreviated pattern needs exactly three letters and fails to match: "March
    // 5, 2024" has five letters, so this pattern reads it as month 3.
    if (!day)
      if (auto m = full.full_match(s))
        if (int mo = month_from_name(*m->group(1), true))
          day = make_day(num(*m, 3), mo, num(*m, 2));
    if (!day)
      if (auto m = dashed.full_match(s))
        if (int mo = month_from_name(*m->group(2), false))
          day = make_day(num(*m, 3), mo, num(*m, 1));
    if (day) return *day;
  }
  throw ValueError("Unrecognized date: " + dkt::quoted(s));
}

// The first seven code points, so "2024-03-15" gives "2024-03"; the date is expected in
// parse_date's form.
std::string month_key(std::string_view date) {
  return text::cp_prefix(date, 7);
}

// Only the year and month of the day are used, and January wraps to December of the year before:
// 2024-01-10 gives "2023-12".
std::string previous_month(std::optional<std::chrono::year_month_day> day) {
  using namespace std::chrono;
  year_month_day d;
  if (day) {
    d = *day;
  } else {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    d = year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  }
  int y = static_cast<int>(d.year());
  unsigned m = static_cast<unsigned>(d.month());
  if (m == 1) {
    y -= 1;
    m = 12;
  } else {
    m -= 1;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u", y, m);
  return buf;
}

std::string today_local() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Exactly ten characters with three scanned fields, checked by the calendar; "1970-01-02" gives
// 86400.
std::optional<int64_t> day_start(std::string_view date) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (date.size() != 10 || std::sscanf(std::string(date).c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day day{year{y}, month{m}, std::chrono::day{d}};
  if (!day.ok()) return std::nullopt;
  return duration_cast<seconds>(sys_days{day}.time_since_epoch()).count();
}

}  // namespace dkt
