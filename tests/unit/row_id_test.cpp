#include "processing/loaders/row_id.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "processing/common.hpp"

namespace dkt::detail {
namespace {

// The loaders' id must be make_id's to the byte, above all where the amount's text is
// written by the shortcut for whole cents or falls back to rounding.
TEST(RowId, IsMakeIdForEveryKindOfAmount) {
  const double amounts[] = {12.34,
                            -12.34,
                            0.0,
                            -0.0,
                            0.05,
                            -0.05,
                            100.0,
                            1234567.89,
                            9999999999999.99,
                            1e13,
                            -1e15,
                            0.1 + 0.2,
                            2.675,
                            -0.001,
                            0.005,
                            1e-300,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::nan("")};
  for (double amount : amounts) {
    EXPECT_EQ(row_id("bmo", "BMO Chequing", "2024-01-15", amount, "TIM HORTONS #12"),
              Transaction::make_id("bmo", "BMO Chequing", "2024-01-15", amount, "TIM HORTONS #12"))
        << amount;
  }
  const std::string long_text(300, 'x');
  EXPECT_EQ(row_id("p", "", "", 1.5, long_text), Transaction::make_id("p", "", "", 1.5, long_text));
  EXPECT_EQ(row_id("", "a|b", "d", 7.0, ""), Transaction::make_id("", "a|b", "d", 7.0, ""));
}

}  // namespace
}  // namespace dkt::detail
