// How a statement's d/d/yyyy dates read: month first unless the numbers say day first, and
// where every date reads both ways, the reading under which the rows stand in date order.
#pragma once

#include <string>
#include <string_view>

namespace dkt::detail {

class SlashDates {
 public:
  // One date cell, in file order; cells that are no d/d/yyyy date are passed over.
  void see(std::string_view cell);
  // The dates of a later part of the same file.
  SlashDates& operator+=(const SlashDates& later);

  bool day_first() const;
  // Day first for the rows' order alone: every date reads both ways, and only day first puts
  // the rows in date order.
  bool order_says_day_first() const;
  // Every date reads both ways and the rows' order did not tell which is meant.
  bool either_way() const;

 private:
  // Dates as yyyymmdd under one reading, and whether they never fall or never rise.
  struct Run {
    bool any = false;
    int first = 0, last = 0;
    bool rising = true, falling = true;
    void add(int date);
    void append(const Run& later);
    bool ordered() const { return rising || falling; }
  };
  bool first_over_12_ = false;
  bool second_over_12_ = false;
  bool readings_differ_ = false;
  Run month_first_, day_first_;
};

// "yyyy-mm-dd" for a d/d/yyyy text read day first; other texts unchanged.
std::string day_first_iso(const std::string& text);

}  // namespace dkt::detail
