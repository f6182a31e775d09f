#include "processing/loaders/csv.hpp"

#include <gtest/gtest.h>

#include "processing/errors.hpp"

namespace dkt::csv {
namespace {

TEST(CsvReader, ReadsRecords) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Row> rows;
    char delimiter = ',';
  };
  const std::vector<Case> cases = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"crlf and lone cr", "a,b\r\n1,2\r3,4", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"blank lines ignored", "\n\na\n\n\nb\n\n", {{"a"}, {"b"}}},
      {"empty cells kept", ",x,\n", {{"", "x", ""}}},
      {"white-space line is a record", " \n", {{" "}}},
      {"quoted delimiter", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quote", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
      {"quoted line breaks kept", "\"one\ntwo\",3\n\"x\r\ny\"\n", {{"one\ntwo", "3"}, {"x\r\ny"}}},
      {"quoted empty field", "\"\",\"\"\n", {{"", ""}}},
      {"quote inside unquoted field is literal", "5\" pipe,ab\"c\n", {{"5\" pipe", "ab\"c"}}},
      {"text after closing quote joins the field", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"space before quote keeps quotes literal", "a, \"b\"\n", {{"a", " \"b\""}}},
      {"other delimiter", "a;b,c\n1;2\n", {{"a", "b,c"}, {"1", "2"}}, ';'},
      {"empty text", "", {}},
      {"rows of changing width",
       "a,b,c\nx\n\"q\"\"\",\n,,,\nlonger than a short string,z\n",
       {{"a", "b", "c"},
        {"x"},
        {"q\"", ""},
        {"", "", "", ""},
        {"longer than a short string", "z"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_rows(c.text, Dialect{c.delimiter}), c.rows) << c.name;
    // Row by row the reader refills one row's cells: nothing may stay from the row before.
    std::vector<Row> seen;
    for_each_row(
        c.text, [&](Row& row) { seen.push_back(row); }, Dialect{c.delimiter});
    EXPECT_EQ(seen, c.rows) << c.name << ", row by row";
  }
}

TEST(CsvReader, RejectsQuoteLeftOpen) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a,\"b\n", "CSV text ends inside a quoted field opened on line 1"},
      {"h\nx\n\"open\nmore\nlines", "CSV text ends inside a quoted field opened on line 3"},
      {"\"a\"\"", "CSV text ends inside a quoted field opened on line 1"},
  };
  for (const auto& c : cases) {
    try {
      read_rows(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    size_t delivered = 0;
    EXPECT_THROW(for_each_row(c.text, [&](Row&) { ++delivered; }), ValueError) << c.text;
    EXPECT_EQ(delivered, 0u) << "rows before the error of " << c.text;
  }
}

TEST(CsvRecords, ShortRowsHaveNoValueAndLongRowsKeepExtras) {
  const std::vector<Row> rows = read_rows("skip me\nDate,Amount,Note\n2024-01-02\n1,2,3,4,5\n");
  const std::vector<std::string> header = rows[1];
  const auto recs = records(header, rows, 2);
  ASSERT_EQ(recs.size(), 2u);

  EXPECT_EQ(recs[0].get("Date"), "2024-01-02");
  EXPECT_EQ(recs[0].get("Amount"), std::nullopt);
  EXPECT_EQ(recs[0].str("Note"), "");
  EXPECT_TRUE(recs[0].extra().empty());

  EXPECT_EQ(recs[1].get("Note"), "3");
  EXPECT_EQ(std::vector<std::string>(recs[1].extra().begin(), recs[1].extra().end()),
            (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(recs[1].get("4"), std::nullopt) << "extra cells are not columns";
  EXPECT_EQ(recs[1].get("Missing"), std::nullopt);
}

TEST(CsvRecords, DuplicateColumnNameGivesFirst) {
  const std::vector<std::string> header = {"A", "B", "A"};
  const auto recs = records(header, {{"1", "2", "3"}, {"", "x"}}, 0);
  EXPECT_EQ(recs[0].get("A"), "1");
  EXPECT_EQ(recs[1].get("A"), "");
  EXPECT_EQ(records(header, {}, 5).size(), 0u);
}

}  // namespace
}  // namespace dkt::csv
