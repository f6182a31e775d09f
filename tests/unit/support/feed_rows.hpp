// Transactions as the bank feeds' raw files hold them, for tests that write such files.
#pragma once

#include <chrono>
#include <string>

#include "processing/transaction.hpp"

namespace dkt::test {

// A Plaid transaction of the account "acc".
inline Json ptx(const std::string& id, const std::string& date, double amount,
                const std::string& name, bool pending = false) {
  return Json{{"transaction_id", id}, {"account_id", "acc"}, {"date", date},
              {"amount", amount},     {"name", name},        {"pending", pending}};
}

// A SimpleFIN transaction posted at noon UTC of `date`; `amount` as SimpleFIN writes it:
// negative is money out.
inline Json sftx(const std::string& id, const std::string& date, const std::string& amount,
                 const std::string& description) {
  using namespace std::chrono;
  const int y = std::stoi(date.substr(0, 4));
  const unsigned m = std::stoul(date.substr(5, 2)), d = std::stoul(date.substr(8, 2));
  const auto noon = sys_days{year{y} / month{m} / day{d}} + hours{12};
  return Json{{"id", id},
              {"posted", duration_cast<seconds>(noon.time_since_epoch()).count()},
              {"amount", amount},
              {"description", description}};
}

}  // namespace dkt::test
