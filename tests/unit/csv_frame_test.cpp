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

// Past kKept distinct texts the memo starts afresh: values stay right, and one a caller holds
// stays valid through kKept more.
TEST(CsvFrame, MemoOfManyTextsStartsAfreshKeepingWhatCallersHold) {
  using M = Memo<std::string>;
  M memo;
  auto make = [](const std::string& key) { return "v" + key; };
  for (size_t i = 0; i < 3 * M::kKept + 5; ++i) {
    const std::string key = "k" + std::to_string(i);
    const std::string& held = memo.get(key, make);
    for (size_t j = 1; j < M::kKept && i % 1000 == 0; ++j)
      memo.get("x" + std::to_string(i) + "." + std::to_string(j), make);
    ASSERT_EQ(held, "v" + key);
    ASSERT_EQ(memo.get("k" + std::to_string(i / 2), make), "vk" + std::to_string(i / 2));
  }
}

// A statement whose records cross lines in every way the reader knows, numbered in column n.
std::string long_statement(size_t records) {
  const char* const shapes[] = {
      "%,plain\n",
      "%,\"quoted\nline, break\"\r\n",
      "%,5\" pipe,ab\"c\n",
      "%,\"x\r\n\"\"y\"\"\"\r",
      "\n\n%,\"ab\"cd\n",
      "%,\"lone\rcr\"\r\n\r\n",
      "%,\"long\n\n\n,\n\"\"\n\"\n",
  };
  std::string text = "n,text\n";
  for (size_t i = 0; i < records; ++i) {
    std::string shape = shapes[i % std::size(shapes)];
    shape.replace(shape.find('%'), 1, std::to_string(i));
    text += shape;
  }
  return text;
}

// Each row as a transaction whose id is its cells; a row whose n is `fail_at` throws.
MakeRowFn rows_as_ids(long fail_at = -1) {
  return [fail_at](const CsvFrame&) {
    return [fail_at](const csv::Record& rec, const Sink& out) {
      if (std::stol(rec.cells.at(0)) == fail_at) throw ValueError("unreadable row");
      std::string id;
      for (const std::string& cell : rec.cells) id += cell + "|";
      Transaction tx;
      tx.id = id;
      out(std::move(tx));
    };
  };
}

std::vector<std::string> ids_of(std::string_view text, size_t piece_bytes, long fail_at = -1,
                                std::string* error = nullptr) {
  std::vector<std::string> ids;
  try {
    each_record(
        text, false, [&](Transaction&& tx) { ids.push_back(tx.id); }, rows_as_ids(fail_at), 1,
        piece_bytes);
  } catch (const ValueError& e) {
    if (error) *error = e.what();
  }
  return ids;
}

TEST(CsvFrame, RowsReadOnManyThreadsReachTheSinkInTheFilesOrder) {
  const std::string text = long_statement(3000);
  const std::vector<std::string> one_thread = ids_of(text, text.size());
  ASSERT_EQ(one_thread.size(), 3000u);
  EXPECT_EQ(one_thread[1], "1|quoted\nline, break|");
  for (size_t piece_bytes : {1, 64, 1000, 10000}) {
    EXPECT_EQ(ids_of(text, piece_bytes), one_thread) << "pieces of " << piece_bytes;
  }
}

// Each offset the reader says it has passed ends a record, comes after the rows before it
// reached the sink, and the last is the text's end.
TEST(CsvFrame, PassedOffsetsFollowTheRowsRead) {
  const std::string text = long_statement(3000);
  for (size_t piece_bytes : {size_t{64}, size_t{1000}}) {
    SCOPED_TRACE(piece_bytes);
    size_t rows = 0;
    std::vector<std::pair<size_t, size_t>> passed;  // offset, rows by then
    each_record(text, false, [&](Transaction&&) { ++rows; }, rows_as_ids(), 1, piece_bytes,
                {{}, [&](size_t end) { passed.emplace_back(end, rows); }});
    ASSERT_GT(passed.size(), 10u);
    EXPECT_EQ(passed.back(), std::make_pair(text.size(), size_t{3000}));
    for (size_t k = 0; k < passed.size(); k += 7) {
      const auto [end, by_then] = passed[k];
      if (k > 0) EXPECT_GT(end, passed[k - 1].first);
      EXPECT_EQ(csv::read_rows(std::string_view(text).substr(0, end)).size(), by_then + 1) << end;
    }
  }
}

TEST(CsvFrame, RowThatThrowsEndsTheFileAfterTheRowsBeforeIt) {
  const std::string text = long_statement(3000);
  const std::vector<std::string> all = ids_of(text, text.size());
  for (long fail_at : {0L, 1500L, 2999L}) {
    for (size_t piece_bytes : {size_t{64}, size_t{1000}, size_t{1} << 30}) {
      std::string error;
      const std::vector<std::string> ids = ids_of(text, piece_bytes, fail_at, &error);
      EXPECT_EQ(error, "unreadable row") << fail_at << ", pieces of " << piece_bytes;
      EXPECT_EQ(ids, std::vector<std::string>(all.begin(), all.begin() + fail_at))
          << fail_at << ", pieces of " << piece_bytes;
    }
  }
}

TEST(CsvFrame, QuoteLeftOpenLateInALongFileStopsItBeforeTheFirstRow) {
  const std::string text = long_statement(3000) + "3000,\"open\nto the end\n";
  std::string whole;
  try {
    csv::read_rows(text);
  } catch (const ValueError& e) {
    whole = e.what();
  }
  ASSERT_NE(whole.find("opened on line"), std::string::npos);
  for (size_t piece_bytes : {size_t{64}, size_t{1000}, size_t{1} << 30}) {
    std::string error;
    EXPECT_TRUE(ids_of(text, piece_bytes, -1, &error).empty()) << piece_bytes;
    EXPECT_EQ(error, whole) << piece_bytes;
  }
}

}  // namespace
}  // namespace dkt::detail
