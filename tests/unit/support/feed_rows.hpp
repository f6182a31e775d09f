// Transactions as the bank feeds' raw files hold them, for tests that write such files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "processing/records/transaction.hpp"

namespace dkt::test {

// A Plaid transaction of the account "acc".
inline Json ptx(const std::string& id, const std::string& date, double amount,
                const std::string& name, bool pending = false) {
  return Json{{"transaction_id", id}, {"account_id", "acc"}, {"date", date},
              {"amount", amount},     {"name", name},        {"pending", pending}};
}

// The Unix time `date` (YYYY-MM-DD) begins at, in UTC.
inline int64_t unix_day(const std::string& date) {
  using namespace std::chrono;
  const int y = std::stoi(date.substr(0, 4));
  const unsigned m = std::stoul(date.substr(5, 2)), d = std::stoul(date.substr(8, 2));
  return duration_cast<seconds>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch()).count();
}

// The window a SimpleFIN fetch asked for, as its raw files name it: from the start of one day
// to the start of another.
inline Json fetch_window(const std::string& from, const std::string& to) {
  return Json{{"start", unix_day(from)}, {"end", unix_day(to)}};
}

// A SimpleFIN transaction posted at noon UTC of `date`; `amount` as SimpleFIN writes it:
// negative is money out.
inline Json sftx(const std::string& id, const std::string& date, const std::string& amount,
                 const std::string& description, bool pending = false) {
  return Json{{"id", id},
              {"posted", unix_day(date) + 12 * 3600},
              {"amount", amount},
              {"description", description},
              {"pending", pending}};
}

}  // namespace dkt::test
