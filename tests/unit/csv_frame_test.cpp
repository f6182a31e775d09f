#include "processing/loaders/csv_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace dkt::detail {
namespace {

// cell_amount reads plain numbers by a shortcut of its own; it must give parse_amount's
// double to the bit, sign of zero included.
TEST(CsvFrame, CellAmountIsParseAmountToTheBit) {
  const char* const cells[] = {"12.34",
                               "-12.34",
                               "0",
                               "-0",
                               "-0.00",
                               "007.50",
                               "0.1",
                               "1.005",
                               "-0.015",
                               "2.675",
                               "99999999999.99",
                               "123456789012345",
                               "1.23456789012345",
                               "0.000000000000001",
                               "1234567890123456",
                               "-9007199254740993",
                               "12345678901234567890.5",
                               "12.",
                               ".5",
                               "-",
                               "1e5",
                               "1,234.56",
                               "(12.00)",
                               " 12.34",
                               ""};
  for (const char* cell : cells) {
    const double fast = cell_amount(cell);
    const double slow = parse_amount(std::string_view(cell));
    EXPECT_EQ(fast, slow) << cell;
    EXPECT_EQ(std::signbit(fast), std::signbit(slow)) << cell;
  }
}

// The memo's own table: every key keeps its value through the table's growth, each value
// is made once, what a caller holds stays valid, and a failed make leaves nothing behind.
TEST(CsvFrame, MemoKeepsEveryValueThroughGrowth) {
  Memo<std::string> memo;
  int made = 0;
  auto make = [&](const std::string& key) {
    ++made;
    return "v" + key;
  };
  const std::string& first = memo.get("k0", make);
  for (int i = 0; i < 3000; ++i)
    EXPECT_EQ(memo.get("k" + std::to_string(i), make), "vk" + std::to_string(i));
  for (int i = 2999; i >= 0; --i)
    EXPECT_EQ(memo.get("k" + std::to_string(i), make), "vk" + std::to_string(i));
  EXPECT_EQ(made, 3000);
  EXPECT_EQ(first, "vk0");
  EXPECT_EQ(memo.get("", make), "v");

  auto fail = [](const std::string&) -> std::string { throw ValueError("no"); };
  EXPECT_THROW(memo.get("bad", fail), ValueError);
  EXPECT_EQ(memo.get("bad", make), "vbad");
}

}  // namespace
}  // namespace dkt::detail
