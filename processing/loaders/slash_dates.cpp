/*
 * Collects evidence from d/d/yyyy cells to decide whether a file's slash dates put the month or
 * the day first. see records whether either number ever exceeds 12. It also adds each date under
 * both readings to two Runs, which track whether that sequence never falls or never rises. +=
 * joins the evidence of a later part of the same file, and the three queries combine the flags
 * with the runs' order.
 */
#include "processing/loaders/slash_dates.hpp"

#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt::detail {

namespace {

const text::Regex& slash_date() {
  static const text::Regex re(R"(([0-9]{1,2})/([0-9]{1,2})/([0-9]{4}))");
  return re;
}

}  // namespace

void SlashDates::Run::add(int date) {
  if (any) {
    // Equal neighbouring dates keep both rising and falling true.
    rising = rising && last <= date;
    falling = falling && last >= date;
  } else {
    first = date;
  }
  any = true;
  last = date;
}

void SlashDates::Run::append(const Run& later) {
  if (!later.any) return;
  if (!any) {
    *this = later;
    return;
  }
  // The join also compares across the boundary, this run's last date against the later run's
  // first.
  rising = rising && later.rising && last <= later.first;
  falling = falling && later.falling && last >= later.first;
  last = later.last;
}

void SlashDates::see(std::string_view cell) {
  if (cell.find('/') == std::string_view::npos) return;
  const auto m = slash_date().full_match(text::trim(cell));
  if (!m) return;
  // Each group holds at most four ASCII digits, so stoi cannot fail or overflow here.
  const int a = std::stoi(*m->group(1)), b = std::stoi(*m->group(2));
  const int year = std::stoi(*m->group(3));
  // The flags are set before the range check, so 13/09/2024 marks the first number while adding to
  // neither run.
  if (a > 12) first_over_12_ = true;
  if (b > 12) second_over_12_ = true;
  if (a == 0 || b == 0 || a > 12 || b > 12) return;
  // A date like 05/05/2024 reads the same either way and alone leaves readings_differ_ false.
  if (a != b) readings_differ_ = true;
  // Encoded as yyyymmdd so integer order is date order: 03/04/2024 gives 20240304 month first and
  // 20240403 day first.
  month_first_.add(year * 10000 + a * 100 + b);
  day_first_.add(year * 10000 + b * 100 + a);
}

SlashDates& SlashDates::operator+=(const SlashDates& later) {
  first_over_12_ = first_over_12_ || later.first_over_12_;
  second_over_12_ = second_over_12_ || later.second_over_12_;
  readings_differ_ = readings_differ_ || later.readings_differ_;
  month_first_.append(later.month_first_);
  day_first_.append(later.day_first_);
  return *this;
}

bool SlashDates::order_says_day_first() const {
  return !first_over_12_ && !second_over_12_ && readings_differ_ && day_first_.ordered() &&
         !month_first_.ordered();
}

// A first number above 12 and no second one makes the whole file day first, so that its
// 01/09/2024 lands in September beside its 13/09/2024; files that show both are read row by row.
bool SlashDates::day_first() const {
  return (first_over_12_ && !second_over_12_) || order_says_day_first();
}

bool SlashDates::either_way() const {
  // True when both runs are ordered or both are not: 01/02/2024 then 03/04/2024 rises under both
  // readings.
  return !first_over_12_ && !second_over_12_ && readings_differ_ &&
         day_first_.ordered() == month_first_.ordered();
}

std::string day_first_iso(const std::string& text) {
  if (const auto m = slash_date().full_match(text))
    return *m->group(3) + "-" + *m->group(2) + "-" + *m->group(1);
  return text;
}

}  // namespace dkt::detail
