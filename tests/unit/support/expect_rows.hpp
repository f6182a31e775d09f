// Compares loaded rows with their expected date, description and amount, row by row.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processing/records/transaction.hpp"

namespace dkt::test_support {

struct Expected {
  std::string date;
  std::string description;
  double amount;
};

inline void expect_rows(const std::vector<Transaction>& rows,
                        const std::vector<Expected>& expected) {
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].date, expected[i].date) << i;
    EXPECT_EQ(rows[i].vendor_raw, expected[i].description) << i;
    EXPECT_DOUBLE_EQ(rows[i].amount, expected[i].amount) << rows[i].vendor_raw;
  }
}

}  // namespace dkt::test_support
