/*
 * Turns nanosecond UTC instants into the connectors' text forms and back. split breaks an instant
 * into a calendar date and a time of day, and the fixed-width formatters build RFC 3339 text, the
 * compact stamp and month keys from those parts. parse_rfc3339 checks fixed character positions
 * first, then an optional fraction, then a required zone. utc_now reads an atomically held
 * function pointer, so a test clock can be swapped in while other threads keep calling it.
 */
#include "src/connectors/date_time.hpp"

#include <atomic>
#include <cstdio>

namespace dkt::desktop {

namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits from `at` into `out`. It is false when the text is too short
// or any character is not a digit; "2025" at 0 with count 4 gives 2025.
bool digits(std::string_view s, size_t at, size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The modulo keeps a larger value inside the buffer, so 7 gives "07" and 123 gives "23".
std::string two(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

std::string four(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

struct Parts {
  year_month_day date;
  hh_mm_ss<nanoseconds> time;
};

// Flooring toward the past keeps instants before the epoch on the right day: one nanosecond before
// 1970-01-01 falls on 1969-12-31 at 23:59:59.999999999.
Parts split(Instant t) {
  auto day = floor<days>(t);
  return {year_month_day(day), hh_mm_ss<nanoseconds>(t - day)};
}

std::atomic<Instant (*)()> set_clock{nullptr};

}  // namespace

Instant utc_now() {
  // The pointer is loaded once, so a reset to nullptr between the test and the call cannot lead to
  // calling null.
  if (Instant(*clock)() = set_clock.load()) return clock();
  return time_point_cast<nanoseconds>(system_clock::now());
}

void set_utc_clock(Instant (*clock)()) {
  set_clock.store(clock);
}

std::string format_rfc3339(Instant t) {
  auto [date, time] = split(t);
  std::string out = four(int(date.year())) + "-" + two(unsigned(date.month())) + "-" +
                    two(unsigned(date.day())) + "T" + two(time.hours().count()) + ":" +
                    two(time.minutes().count()) + ":" + two(time.seconds().count());
  auto nanos = static_cast<long>(time.subseconds().count());
  if (nanos != 0) {
    char buf[32];
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 123000000 ns prints ".123",
    // 123456000 prints ".123456" and 123456789 prints ".123456789".
    if (nanos % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03ld", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06ld", nanos / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09ld", nanos);
    }
    out += buf;
  }
  return out + "Z";
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // Fixed positions are YYYY-MM-DD, then a T, t or space at 10, then HH:MM:SS. The length test
  // comes before every index from 4 on.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day date{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ok() rejects impossible days such as February 30; a seconds value of 60 is let through for a
  // leap second.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t at = 19;
  nanoseconds fraction{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t start = at;
    long long value = 0;
    int scale = 0;
    // Digits past the ninth are consumed but dropped, so finer precision truncates instead of
    // overflowing value.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (scale < 9) {
        value = value * 10 + (s[at] - '0');
        ++scale;
      }
      ++at;
    }
    if (at == start) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" reads value 5 at scale 1, and multiplying by 10^8
    // gives 500000000 ns.
    for (; scale < 9; ++scale) value *= 10;
    fraction = nanoseconds(value);
  }
  // A zone is required, so text that ends after the seconds or the fraction is rejected.
  if (at >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    // The offset must be exactly sign, HH, colon, MM, which is why `at` moves by 6.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // A leap second reads as the last second of its minute.
  Instant t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec == 60 ? 59 : sec) + fraction;
  // Subtracting the offset gives UTC: 10:00+02:00 becomes 08:00Z.
  return t - offset;
}

// Uses the same fields as format_rfc3339, but with no separators inside the time and no fraction
// or zone.
std::string utc_stamp(Instant t) {
  auto [date, time] = split(t);
  return four(int(date.year())) + "-" + two(unsigned(date.month())) + "-" +
         two(unsigned(date.day())) + "T" + two(time.hours().count()) + two(time.minutes().count()) +
         two(time.seconds().count());
}

std::string month_key(Instant t) {
  auto [date, time] = split(t);
  return four(int(date.year())) + "-" + two(unsigned(date.month()));
}

std::optional<std::string> month_of_unix_seconds(std::int64_t s) {
  constexpr std::int64_t first = -62'167'219'200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t last = 253'402'300'799;   // 9999-12-31T23:59:59Z
  if (s < first || s > last) return std::nullopt;
  // The range check above keeps the year at four digits, so four() prints exactly four.
  year_month_day date(floor<days>(sys_seconds(seconds(s))));
  return four(int(date.year())) + "-" + two(unsigned(date.month()));
}

// floor rather than a plain cast rounds negative instants down: -0.5 s gives -1.
std::int64_t unix_seconds(Instant t) {
  return floor<seconds>(t).time_since_epoch().count();
}

}  // namespace dkt::desktop
