/*
 * Checks the CSV reader through several ways of reading the same text and holds each one to
 * read_rows. for_each_row must yield the same rows as read_rows, and records must view rows under
 * a header. The pieces from cut_records, read one after another with for_each_row_of, must add up
 * to the whole read. first_row must split off the first record and tell the line where the rest
 * starts. Errors are compared by message text, so a quote left open is reported the same way
 * whichever path finds it. Records longer than kMaxRecordBytes are left out in every path and told
 * to a LongRecords listener.
 */
#include "processing/loaders/csv.hpp"

#include <gtest/gtest.h>

#include "processing/errors.hpp"

namespace dkt::csv {
namespace {

// Each case gives the text, the rows read_rows must return and the delimiter, and the case name
// states the rule under test.
TEST(CsvReader, ReadsRecords) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Row> rows;
    // Stays a comma unless a case gives a fourth value, as "other delimiter" does with ';'. The
    // Dialect is built from this one char.
    char delimiter = ',';
  };
  // A few cases need care. A lone CR ends a record just as CRLF does, so "1,2\r3,4" gives two
  // rows. A quote opens a field only as the field's first byte, so " \"b\"" keeps its quotes. Text
  // after a closing quote is joined to the field, so "\"ab\"cd" reads as "abcd".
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

// The message names the line where the open quote began, not the last line. In the third case the
// inner "" is an escaped quote, so the field is still open when the text ends.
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
    // The row-by-row reader must throw before it hands out any row. This holds even in the second
    // case, where two whole records come before the open quote.
    size_t delivered = 0;
    EXPECT_THROW(for_each_row(c.text, [&](Row&) { ++delivered; }), ValueError) << c.text;
    EXPECT_EQ(delivered, 0u) << "rows before the error of " << c.text;
  }
}

TEST(CsvRecords, ShortRowsHaveNoValueAndLongRowsKeepExtras) {
  const std::vector<Row> rows = read_rows("skip me\nDate,Amount,Note\n2024-01-02\n1,2,3,4,5\n");
  const std::vector<std::string> header = rows[1];
  // The third argument is the index of the first data row. "skip me" and the header row itself are
  // therefore not records, and the header is taken from rows[1].
  const auto recs = records(header, rows, 2);
  ASSERT_EQ(recs.size(), 2u);

  EXPECT_EQ(recs[0].get("Date"), "2024-01-02");
  // The row has one cell. A column without a cell gives nullopt from get, while str falls back to
  // an empty string.
  EXPECT_EQ(recs[0].get("Amount"), std::nullopt);
  EXPECT_EQ(recs[0].str("Note"), "");
  EXPECT_TRUE(recs[0].extra().empty());

  EXPECT_EQ(recs[1].get("Note"), "3");
  // Five cells under a three-name header: the last two go to extra() in their order and are not
  // reachable by name.
  EXPECT_EQ(std::vector<std::string>(recs[1].extra().begin(), recs[1].extra().end()),
            (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(recs[1].get("4"), std::nullopt) << "extra cells are not columns";
  EXPECT_EQ(recs[1].get("Missing"), std::nullopt);
}

TEST(CsvRecords, DuplicateColumnNameGivesFirst) {
  const std::vector<std::string> header = {"A", "B", "A"};
  // With a start index of 0 every row given is a record. The second row's first cell is present
  // but empty, so get gives "" rather than nullopt, and the first "A" column wins.
  const auto recs = records(header, {{"1", "2", "3"}, {"", "x"}}, 0);
  EXPECT_EQ(recs[0].get("A"), "1");
  EXPECT_EQ(recs[1].get("A"), "");
  // A start index past the end of the rows gives no records instead of failing.
  EXPECT_EQ(records(header, {}, 5).size(), 0u);
}

// Records of every shape the reader knows, many of them crossing lines: quoted line breaks
// (LF, CRLF, a lone CR) and quotes that a guess from a line start would take the wrong way.
std::string mixed_text(size_t records) {
  // Each shape holds one '%' that becomes the record's number, so a lost or reordered row shows in
  // the comparison. The last shape ends with a record whose only cell is a quoted line break,
  // sitting on lines of its own.
  const char* const shapes[] = {
      "plain,%,cells\n",
      "\"quoted\nline, break\",%\r\n",
      "5\" pipe,ab\"c,%\n",
      "\"x\r\n\"\"y\"\",z\n\"\"\",%\r",
      "\n\n\"ab\"cd,%\n",
      "\"lone\rcr\",%\r\n\r\n",
      "\"long\n\n\n,\n\"\"\n\",,%\n",
      "\"\",%,\"\"\n",
      "tail without quote,%\n\"\n\"\n",
  };
  std::string text;
  for (size_t i = 0; i < records; ++i) {
    std::string shape = shapes[i % std::size(shapes)];
    shape.replace(shape.find('%'), 1, std::to_string(i));
    text += shape;
  }
  return text;
}

// Reading the pieces of cut_records one after another must be reading the whole text, and each
// piece must give the line number the reader is on where it starts: a quote opened there is
// reported on that line.
TEST(CsvPieces, ReadLikeTheWholeText) {
  // The 400 records cycle through the nine shapes many times, so each shape lands at many offsets
  // relative to a cut.
  const std::string text = mixed_text(400);
  const std::vector<Row> whole = read_rows(text);
  // At 1 byte a cut can fall after nearly every record. At 1 << 20 the whole text fits in one
  // piece.
  for (size_t size : {1, 2, 7, 16, 33, 100, 512, 4096, 1 << 20}) {
    const std::vector<Piece> pieces = cut_records(text, size);
    std::vector<Row> rows;
    size_t offset = 0;
    for (const Piece& piece : pieces) {
      // The pieces must tile the text in order with no gap or overlap: each one starts where the
      // one before ended. The total is checked after the loop.
      ASSERT_EQ(piece.text.data(), text.data() + offset) << "size " << size;
      try {
        // Adding a lone quote where the piece starts makes read_rows report the line the reader is
        // on there. That line must equal piece.first_line.
        read_rows(text.substr(0, offset) + "\"");
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "CSV text ends inside a quoted field opened on line " +
                                             std::to_string(piece.first_line))
            << "size " << size << ", piece at " << offset;
      }
      for_each_row_of(piece, [&](Row& row) { rows.push_back(row); });
      offset += piece.text.size();
    }
    EXPECT_EQ(offset, text.size()) << "size " << size;
    EXPECT_EQ(rows, whole) << "size " << size;
    // Below 100 bytes the text must really be cut into many pieces, so the cutting code is
    // exercised.
    if (size < 100) EXPECT_GT(pieces.size(), 20u) << "size " << size;
  }
}

TEST(CsvPieces, QuoteLeftOpenLateInALongTextThrowsAsTheWholeRead) {
  const std::string text = mixed_text(400);
  // Each tail leaves a quote open. In the third tail the doubled quote is an escaped one, so the
  // field never closes.
  const std::vector<std::string> tails = {"x,\"open\nstill open\n", "\"", "\"\"\"\n\n"};
  for (const std::string& tail : tails) {
    std::string message;
    try {
      read_rows(text + tail);
    } catch (const ValueError& e) {
      message = e.what();
    }
    ASSERT_FALSE(message.empty());
    for (size_t size : {1, 16, 100, 4096}) {
      try {
        // Cutting must itself find the open quote and throw the whole read's message. It must not
        // return pieces that only fail later.
        cut_records(text + tail, size, {}, 1);
        ADD_FAILURE() << "no error at size " << size;
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), message) << "size " << size;
      }
    }
  }
}

TEST(CsvPieces, FirstRowAndTheRest) {
  struct Case {
    std::string text;
    std::optional<Row> row;
    std::string rest;
    size_t rest_line;
  };
  const std::vector<Case> cases = {
      {"a,b\n1,2\n", Row{"a", "b"}, "1,2\n", 2},
      {"\r\n\na,\"b\nc\"\r\n1\n", Row{"a", "b\nc"}, "1\n", 5},
      {"only", Row{"only"}, "", 1},
      {"\n\r\n", std::nullopt, "", 1},
  };
  for (const auto& c : cases) {
    Piece rest;
    EXPECT_EQ(first_row(c.text, rest), c.row) << c.text;
    EXPECT_EQ(rest.text, c.rest) << c.text;
    // first_line is checked only when a row was found; with blank text there is no rest line to
    // check.
    if (c.row) EXPECT_EQ(rest.first_line, c.rest_line) << c.text;
  }
  Piece rest;
  // An open quote in the first record throws rather than returning no row.
  EXPECT_THROW(first_row("a,\"b\n1,2\n", rest), ValueError);
}

// Records past the length limit are left out whole, wherever their length lies, and told of by
// their first line; the records around them read as usual, in every way of reading.
TEST(CsvReader, LeavesOutRecordsTooLongAndTellsTheirLines) {
  // A record of exactly kMaxRecordBytes bytes is still read. Each case adds at least one byte to
  // pass the limit.
  const std::string limit(kMaxRecordBytes, 'x');
  struct Case {
    std::string name;
    std::string text;
    std::vector<Row> rows;
    std::vector<size_t> lines;
  };
  const std::vector<Case> cases = {
      {"at the limit", "a,b\n" + limit + "\nc\n", {{"a", "b"}, {limit}, {"c"}}, {}},
      {"one byte past", "a\n" + limit + "y\nc\n", {{"a"}, {"c"}}, {2}},
      {"many cells", "a\n" + std::string(kMaxRecordBytes + 1, ',') + "\nc\n", {{"a"}, {"c"}}, {2}},
      {"quoted cell with line breaks", "a\nb,\"" + limit + "\n\n\",z\nc\n", {{"a"}, {"c"}}, {2}},
      {"doubled quotes past the limit",
       "\n\"" + std::string(kMaxRecordBytes, '"') + "\"\r\nc\n",
       {{"c"}},
       {2}},
      {"at the end, no line end", "a\nb\n" + limit + ",y", {{"a"}, {"b"}}, {3}},
      {"two, the first the header", limit + "z\r\nb\n" + limit + "z\n", {{"b"}}, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each LongRecords collects the first lines of records left out while it lives. The inner
      // block ends the first one before the second is made, so each hears only its own reads.
      LongRecords heard;
      EXPECT_EQ(read_rows(c.text), c.rows);
      EXPECT_EQ(heard.lines(), c.lines);
    }
    LongRecords heard;
    std::vector<Row> rows;
    for (const Piece& piece : cut_records(c.text, 4096))
      for_each_row_of(piece, [&](Row& row) { rows.push_back(row); });
    // Read twice, each line is told once.
    for_each_row(c.text, [](Row&) {});
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(heard.lines(), c.lines);
  }
  // A quote left open inside a long record is still a text the reader rejects.
  EXPECT_THROW(read_rows("a\n\"" + limit + "\n"), ValueError);
  // With none listening, a long record is only left out.
  EXPECT_EQ(read_rows(limit + "z\nb\n"), (std::vector<Row>{{"b"}}));
}

}  // namespace
}  // namespace dkt::csv
