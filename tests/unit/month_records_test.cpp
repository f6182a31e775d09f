/*
 * Checks the month-record layer against the plain whole-document reads it must match.
 * parse_json_deferring lifts one named list out of a document as raw item texts, and can also pick
 * named members of each item in the same pass. parse_json_members reads only named members.
 * month_text writes a document with its records spliced back into the list. merge_txs_for_month
 * joins freshly typed rows with a stored month file. Each fast path is compared with the whole
 * parse, Transaction::to_json or pretty_json of an equal document, so its output must be the same
 * byte for byte and its error the same message for message.
 */
#include "processing/month/month_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "processing/errors.hpp"
#include "processing/json/parse.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

// Chooses which reader decode_error drives, so one faulty text can be fed to all three readers.
enum class Read { kWhole, kDeferring, kDeferringWithFields };

// Returns the JSONDecodeError message, or the word "parsed" when nothing is thrown. Any other
// exception type escapes and fails the test. Comparing these strings shows that the deferring
// reads report the same message, with line and column, as the whole parse.
std::string decode_error(std::string_view text, Read read) {
  try {
    if (read == Read::kWhole) {
      parse_json(text);
    } else if (read == Read::kDeferring) {
      parse_json_deferring(text, "transactions");
    } else {
      // These are the names the member-picking test asks for, so the per-item field scan is also
      // run over every faulty text.
      parse_json_deferring(text, "transactions", {"id", "notes"});
    }
  } catch (const JSONDecodeError& e) {
    return e.what();
  }
  return "parsed";
}

TEST(ParseJsonDeferring, KeepsTheListAsCheckedItemTexts) {
  const std::string text =
      "{\"month\": \"2025-01\", \"transactions\": [ {\"id\": \"a\", \"x\": [1, {}]} ,7,\n"
      "\"s\\u00e9\"], \"summary\": {\"transactions\": [1]}}";
  auto d = parse_json_deferring(text, "transactions");
  ASSERT_EQ(d.items.size(), 3u);
  EXPECT_EQ(d.items[0], R"({"id": "a", "x": [1, {}]})");
  EXPECT_EQ(d.items[1], "7");
  EXPECT_EQ(d.items[2], R"("s\u00e9")");
  // The list is left empty at its original place in the document. The "transactions" nested under
  // summary is not deferred, because only the top-level member is named.
  EXPECT_EQ(d.doc.dump(),
            R"({"month":"2025-01","transactions":[],"summary":{"transactions":[1]}})");

  // A repeated member keeps its first place and its last value, list or not.
  auto twice =
      parse_json_deferring(R"({"transactions": [1, 2], "transactions": [3]})", "transactions");
  // The second list replaces the first, so only its item "3" is returned. The member stays at the
  // place where it first appeared.
  ASSERT_EQ(twice.items.size(), 1u);
  EXPECT_EQ(twice.items[0], "3");
  auto replaced =
      parse_json_deferring(R"({"transactions": [1], "transactions": null})", "transactions");
  // A later non-list value empties the items and is kept in the document as it is.
  EXPECT_TRUE(replaced.items.empty());
  EXPECT_EQ(replaced.doc.dump(), R"({"transactions":null})");
}

// Every text here must fail the whole parse. Both deferring reads must then throw the very same
// message, whether the fault is inside an item, between items, in the nesting depth, in a picked
// field or at an early end of input.
TEST(ParseJsonDeferring, FaultsInsideItemsReadAsTheWholeParseReadsThem) {
  const char* texts[] = {
      "{\"transactions\": [{\"id\": \"a\"}, {\"id\": }]}",
      "{\"transactions\": [{\"id\": \"a\"},\n  {\"id\" \"b\"}]}",
      "{\"transactions\": [\"abc]}",
      "{\"transactions\": [1 2]}",
      "{\"transactions\": [{\"raw\": \"\\x\"}]}",
      "{\"transactions\": [01]}",
      "{\"transactions\": [[[[]]]]",
  };
  // Both texts open brackets without closing them. The second nests them inside an item's "id",
  // which is a picked member.
  std::string deep = "{\"transactions\": " + std::string(600, '[');
  std::string deep_item = "{\"transactions\": [{\"id\": " + std::string(600, '[');
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // The \q escape sits in "notes", a field picked by kDeferringWithFields. The last two texts stop
  // inside the list.
  all.insert(all.end(), {deep, deep_item, "{\"transactions\": [{\"notes\": \"\\q\"}]}",
                         "{\"transactions\": [{\"id\": \"a\"}", "{\"transactions\": ["});
  for (const auto& t : all) {
    const std::string whole = decode_error(t, Read::kWhole);
    EXPECT_NE(whole, "parsed") << t;
    // The failing text is streamed into the message, so a mismatch names its input.
    EXPECT_EQ(decode_error(t, Read::kDeferring), whole) << t;
    EXPECT_EQ(decode_error(t, Read::kDeferringWithFields), whole) << t;
  }
}

// fields is one flat array with one slot per requested name for each item, in the order the names
// were given. An empty view means the member is absent or the item is not an object. Item 0 yields
// "a" and the last "notes", null, while raw's nested id is ignored. Items 1, 3 and 4 yield empty
// slots. Item 2's escaped key matches "id", so it yields the list text with its spacing kept.
TEST(ParseJsonDeferring, PicksTheNamedMembersOfEachItemInTheSameRead) {
  const std::string text = R"({"transactions": [
    {"id": "a", "raw": {"id": "inner", "notes": 1}, "notes": "x", "notes": null},
    7,
    {"\u0069d" : [1, "b"] , "other": {}},
    {},
    "s"
  ], "summary": {"id": "top"}})";
  auto d = parse_json_deferring(text, "transactions", {"id", "notes"});
  ASSERT_EQ(d.items.size(), 5u);
  // Ten slots, that is five items times two names.
  const std::vector<std::string_view> expected = {R"("a")", "null", "", "", R"([1, "b"])",
                                                  "",       "",     "", "", ""};
  EXPECT_EQ(d.fields, expected);

  // A later member of the same name that is not a list drops the items and their fields.
  auto replaced = parse_json_deferring(R"({"transactions": [{"id": "a"}], "transactions": 1})",
                                       "transactions", {"id"});
  // As with the items, the fields of an overwritten list go with it.
  EXPECT_TRUE(replaced.items.empty());
  EXPECT_TRUE(replaced.fields.empty());
}

// Only top-level named members are read. A duplicate takes the later value, "b", at the first
// key's place. Nested matches under raw and absent names are skipped. An empty object gives {} and
// a non-object gives null.
TEST(ParseJsonMembers, ReadsOnlyTheNamedMembers) {
  EXPECT_EQ(parse_json_members(R"({"id": "a", "raw": {"id": [1]}, "category": 5, "id": "b"})",
                               {"id", "category", "notes"})
                .dump(),
            R"({"id":"b","category":5})");
  EXPECT_EQ(parse_json_members(" {} ", {"id"}).dump(), "{}");
  EXPECT_TRUE(parse_json_members("[1]", {"id"}).is_null());
}

// Builds a Transaction whose vendor_raw holds quotes, a tab, a backslash and a control byte, and
// whose notes hold an invalid UTF-8 byte. Writers must carry these through exactly as to_json
// would.
Transaction row(std::string id, double amount) {
  Transaction t;
  t.id = std::move(id);
  t.date = "2025-01-05";
  t.vendor_raw = "Caf\xC3\xA9 \"Nord\"\t\\ \x01";
  t.vendor_key = "CAFE NORD";
  t.amount = amount;
  t.portal = "bmo";
  t.account = "chequing";
  t.notes = "bad \xFF byte";
  t.source_file = "bmo.csv";
  t.raw = Json::parse(R"({"Amount": "-1,234.50", "Nested": {"list": [1, 2.5, null, true]}})");
  t.institution_name = "BMO";
  t.account_last4 = "1234";
  return t;
}

// A budget of zero makes the store spill every row to its file; the default budget keeps them in
// memory. Both must write exactly what pretty_json writes for the rows' own documents.
TEST(MonthText, TypedRowsWriteWhatTheirDocumentsWrite) {
  // Rows held in memory and rows spilled to the store's file read back alike.
  for (size_t budget : {RowStore::kDefaultBudget, size_t{0}}) {
    RowStore store(budget);
    Json doc = Json::parse(R"({"month": "2025-01", "transactions": [], "summary": {}})");
    Json stored = Json::parse(R"({"id": "s", "extra": [1, {"k": "v"}]})");
    MonthRecords records;
    Json expected = doc;
    // Raw rows of texts are held as their cells alone; others as their saved text.
    const Json raws[] = {
        Json::parse(R"({"Date": "01/02/2025", "Amount": "-1,234.50", "Memo": ""})"),
        Json::parse(R"({"Date": "01/03/2025", "Amount": "7", "Memo": "say \"hi\"\n\u0000"})"),
        Json::object({{"Date", "bad \xFF byte"}, {"Amount", std::string(300, 'x')}}),
        Json::object(),
        Json::parse(R"({"Amount": "-1,234.50", "Nested": {"list": [1, 2.5, null, true]}})"),
        Json(nullptr)};
    // The six amounts match the six raws entries. records.size() picks the raw and forms the id,
    // so the ids run id-0 to id-5 and every odd one is deleted.
    for (double amount : {0.1, -1234.5, 1e16, 1e-5, -0.0, 42.0}) {
      Transaction t = row("id-" + std::to_string(records.size()), amount);
      t.raw = raws[records.size()];
      t.deleted = records.size() % 2 == 1;
      // The expected document is taken from to_json before t is moved into typed_record.
      expected["transactions"].push_back(t.to_json());
      records.push_back(typed_record(std::move(t), store));
    }
    // An untyped stored record is mixed in after the typed ones to show both kinds splice in
    // order.
    records.emplace_back(stored);
    expected["transactions"].push_back(stored);
    EXPECT_EQ(month_text(doc, records), pretty_json(expected)) << budget;
    // With no records the list stays empty and the text is just the document's own pretty form.
    EXPECT_EQ(month_text(doc, {}), pretty_json(doc));
    // Rows count as spilled only when the budget is zero.
    EXPECT_EQ(store.spilled() > 0, budget == 0);
  }
}

// SetUp points the data paths at a fresh temp dir, so processed/<month>.json files written by a
// test are the ones merge_txs_for_month reads. One RowStore serves all rows of a test.
class MergeMonth : public ::testing::Test {
 protected:
  void SetUp() override { init_data_paths(dir.path()); }
  test::TempDir dir;
  RowStore store;
};

// Stored records keep their stored order. A row whose id matches takes that record's place, and
// user fields of the right kinds from the stored record win over the row's. Duplicate stored ids
// collapse to the later record at the earlier place; here the two "kept" records become one at
// index 2. A non-object such as 7 stays as stored. Unmatched rows are appended.
TEST_F(MergeMonth, RowsReplaceStoredRecordsAndKeepTheirUserFields) {
  test::write_file(dir / "processed/2025-01.json", R"({
  "transactions": [
    {"id": "a", "category": "Food", "subcategory": "Cafe", "notes": "mine", "deleted": true,
     "amount": 1},
    {"id": "odd", "category": 5, "deleted": 1, "notes": null},
    {"id": "kept", "extra": {"k": [1]}, "category": "First"},
    7,
    {"id": "kept", "extra": "later", "category": "Second"}
  ],
  "month": "2025-01"
})");
  MonthRecords rows;
  rows.push_back(typed_record(row("new", 3.0), store));
  rows.push_back(typed_record(row("a", 2.0), store));
  rows.push_back(typed_record(row("odd", 4.0), store));
  MergedMonth m = merge_txs_for_month("2025-01", std::move(rows));

  ASSERT_EQ(m.records.size(), 5u);
  // "a" and "odd" matched stored ids, so only "new" is appended, after the four stored slots.
  EXPECT_EQ(m.first_new, 4u);
  EXPECT_EQ(m.new_count, 1u);
  const PackedRow& a = m.records[0].row();
  ASSERT_TRUE(m.records[0].typed());
  EXPECT_EQ(a.amount, 2.0);
  EXPECT_EQ(a.category(), "Food");
  EXPECT_EQ(a.subcategory(), "Cafe");
  EXPECT_EQ(a.notes(), "mine");
  EXPECT_TRUE(a.deleted);

  // "odd" holds a numeric category and deleted, which no typed row can take, so it stays a
  // document. The row's fields are written over it, a null notes gives way to the row's notes, and
  // the odd fields are kept.
  ASSERT_FALSE(m.records[1].typed());
  EXPECT_EQ(m.records[1].stored()["category"], 5);
  EXPECT_EQ(m.records[1].stored()["deleted"], 1);
  EXPECT_EQ(m.records[1].stored()["notes"], "bad \xFF byte");
  EXPECT_EQ(m.records[1].stored()["amount"], 4.0);
  EXPECT_EQ(m.records[1].stored()["raw"], row("odd", 4.0).raw);

  EXPECT_EQ(m.records[2].stored().dump(), R"({"id":"kept","extra":"later","category":"Second"})");
  EXPECT_EQ(m.records[3].stored(), 7);
  EXPECT_TRUE(m.records[4].typed());
  // The returned document has its list emptied; the records travel separately.
  EXPECT_EQ(m.document.dump(), R"({"transactions":[],"month":"2025-01"})");

  // A new row with its default category wants one; a deleted record never does.
  EXPECT_TRUE(wants_category(m.records[4]));
  EXPECT_FALSE(wants_category(m.records[0]));  // deleted
  // A cache entry with only a category also sets the subcategory to "Needs Review", after which
  // the record no longer wants a category.
  apply_cache_entry(m.records[4], Json::parse(R"({"category": "Dining"})"));
  EXPECT_EQ(m.records[4].row().category(), "Dining");
  EXPECT_EQ(m.records[4].row().subcategory(), "Needs Review");
  EXPECT_FALSE(wants_category(m.records[4]));
  // A record that is not an object cannot be summarized.
  EXPECT_THROW(summary_view(m.records[3]), TypeError);
}

TEST_F(MergeMonth, StoredUserFieldsReachTheRowHoweverTheyAreWritten) {
  // The row "r" comes with category "Uncategorized", notes "bad \xFF byte" and deleted false.
  struct Case {
    const char* stored;  // the stored transactions
    const char* category;
    const char* notes;
    bool deleted;
  } cases[] = {
      {R"([{"id": "r", "category": "Caf\u00e9 \"x\"", "notes": "a\nb"}])", "Caf\xC3\xA9 \"x\"",
       "a\nb", false},
      {R"([{"id": "r", "category": null, "notes": null, "deleted": true}])", "Uncategorized",
       "bad \xFF byte", true},
      {R"([{"id": "r", "category": "A", "category": "B", "deleted": false}])", "B", "bad \xFF byte",
       false},
      {R"([{"\u0069d": "\u0072", "notes": "n"}])", "Uncategorized", "n", false},
      {R"([{"id": "r", "notes": "first", "deleted": true}, {"id": "r", "category": "Last"}])",
       "Last", "bad \xFF byte", false},
      {R"([{"id": "q", "category": "Other"}, {"id": "r", "subcategory": "S"}, 5])", "Uncategorized",
       "bad \xFF byte", false},
  };
  // Read with the records' user fields, and with only their ids, as a large month is.
  for (size_t fields_up_to : {size_t{1} << 20, size_t{0}})
    for (const auto& c : cases) {
      // The case is not in the trace, but each failure message streams c.stored.
      SCOPED_TRACE(fields_up_to);
      test::write_file(dir / "processed/2025-04.json",
                       std::string("{\"transactions\": ") + c.stored + "}");
      MonthRecords rows;
      rows.push_back(typed_record(row("r", 1.0), store));
      // With a large limit the user fields are read up front. With zero only ids are read, as for
      // a large month. Both reads must merge alike.
      MergedMonth m = merge_txs_for_month(load_for_merge("2025-04", fields_up_to), std::move(rows));
      auto r = std::find_if(m.records.begin(), m.records.end(), [](const MonthRecord& x) {
        return x.typed() && x.row().text(PackedRow::kId) == "r";
      });
      ASSERT_NE(r, m.records.end()) << c.stored;
      // The row matched its stored id, so nothing counts as new.
      EXPECT_EQ(m.new_count, 0u) << c.stored;
      EXPECT_EQ(r->row().category(), c.category) << c.stored;
      EXPECT_EQ(r->row().notes(), c.notes) << c.stored;
      EXPECT_EQ(r->row().deleted, c.deleted) << c.stored;
    }

  // Ids that are not texts merge under their JSON text; an odd user field keeps its value.
  test::write_file(dir / "processed/2025-04.json",
                   R"({"transactions": [{"id": 5, "deleted": "yes"}, {"id": [1, "a"]}]})");
  MonthRecords rows;
  rows.push_back(typed_record(row("5", 1.0), store));
  rows.push_back(typed_record(row("[1,\"a\"]", 2.0), store));
  // The numeric id 5 merges with the row "5", and the list id with the row whose id is its compact
  // JSON text.
  MergedMonth m = merge_txs_for_month("2025-04", std::move(rows));
  ASSERT_EQ(m.records.size(), 2u);
  ASSERT_FALSE(m.records[0].typed());
  // The record stays a document because deleted is the text "yes", yet its id is written as the
  // row's text.
  EXPECT_EQ(m.records[0].stored()["id"], "5");
  EXPECT_EQ(m.records[0].stored()["deleted"], "yes");
  // The list-id record has usable user fields, so it becomes the typed row with the row's amount.
  ASSERT_TRUE(m.records[1].typed());
  EXPECT_EQ(m.records[1].row().amount, 2.0);
}

// A stored record that no row replaces is kept as its saved text when it reads cleanly and has a
// settled category. A kept record is written back verbatim. The other records (wrong types, or a
// category the cache could still fill) are read as documents.
TEST_F(MergeMonth, RecordsNoRowReplacesAreWrittenBackAsTheyWereStored) {
  const char* base =
      R"({"id": "x", "date": "2025-06-01", "vendor_raw": "V", "vendor_key": "V", "amount": 2.5,
          "portal": "bmo", "category": "Food", "subcategory": "Cafe"})";
  struct Case {
    const char* change;  // merged over the base record
    bool kept;
  } cases[] = {
      {R"({})", true},
      {R"({"category": "Say \"hi\"\n", "subcategory": null, "amount": -3})", true},
      {R"({"category": null, "deleted": true, "raw": {"A": [1, {}]}})", true},
      {R"({"category": "Uncategorized"})", false},  // the cache may still fill it
      {R"({"category": ""})", false},
      {R"({"deleted": 1})", false},
      {R"({"amount": "2.5"})", false},
      {R"({"id": 7})", false},
      {R"({"subcategory": 5})", false},
  };
  Json doc = Json::parse(R"({"month": "2025-06", "transactions": [], "summary": {}})");
  for (const auto& c : cases) {
    Json record = Json::parse(base);
    const Json change = Json::parse(c.change);
    // Each change overlays the base record. The id is then made unique per case, "id-<index>",
    // unless the change made it a non-text.
    for (const auto& [key, value] : change.items()) record[key] = value;
    record["id"] =
        record["id"].is_string() ? Json("id-" + std::to_string(&c - cases)) : record["id"];
    doc["transactions"].push_back(record);
  }
  // A tenth record with no amount is appended, at index 9.
  Json missing = Json::parse(base);
  missing.erase("amount");
  doc["transactions"].push_back(missing);
  const std::string text = pretty_json(doc);
  // The first month is written in pretty form. The second gets the same records in compact form,
  // and none of its records are kept.
  test::write_file(dir / "processed/2025-06.json", text);
  // The same records in another form are read whole.
  test::write_file(dir / "processed/2025-07.json", doc.dump());

  for (const char* month : {"2025-06", "2025-07"}) {
    MergedMonth m = merge_txs_for_month(month, {});
    ASSERT_EQ(m.records.size(), std::size(cases) + 1) << month;
    for (size_t i = 0; i < m.records.size(); ++i) {
      const MonthRecord& r = m.records[i];
      // A record is kept only in the pretty-form month, within the cases and where the case is
      // marked kept.
      const bool kept = month == std::string("2025-06") && i < std::size(cases) && cases[i].kept;
      EXPECT_EQ(r.kept() != nullptr, kept) << month << " " << i;
      // Indices 3 and 4 are the "Uncategorized" and empty categories, the only ones the cache may
      // fill.
      EXPECT_EQ(wants_category(r), i == 3 || i == 4) << month << " " << i;
      const Json& stored = doc["transactions"][i];
      Transaction t;
      std::string error;
      // Transaction::from_json gives the expected error, if any. summary_view must then throw the
      // same message, or return the same fields.
      try {
        t = Transaction::from_json(stored, false);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!error.empty()) {
        try {
          summary_view(r);
          ADD_FAILURE() << month << " " << i;
        } catch (const std::exception& e) {
          EXPECT_EQ(e.what(), error);
        }
        continue;
      }
      const LedgerEntry e = summary_view(r);
      EXPECT_EQ(std::tie(e.id, e.date, e.amount, e.portal, e.category, e.subcategory, e.deleted),
                std::tie(t.id, t.date, t.amount, t.portal, t.category, t.subcategory, t.deleted))
          << month << " " << i;
      // The categorizer must see a merged record exactly as it sees a plain stored one.
      EXPECT_EQ(categorizer_view(r).to_json(), categorizer_view(MonthRecord(stored)).to_json());
      EXPECT_EQ(record_vendor_key(r), "V");
    }
    // Both months write back the pretty text, so the compact month comes out reformatted.
    EXPECT_EQ(month_text(m.document, m.records), text) << month;

    // A cache entry turns a kept record into a document.
    apply_cache_entry(m.records[0], Json::parse(R"({"category": "Travel"})"));
    EXPECT_EQ(m.records[0].kept(), nullptr);
    EXPECT_EQ(m.records[0].stored()["category"], "Travel");
    EXPECT_EQ(m.records[0].stored()["subcategory"], "Needs Review");
    EXPECT_EQ(m.records[0].stored()["amount"], 2.5);
  }
}

// Amounts of null, 1e308 and -1e13 count as lost, but -9999999999999.99 does not. Lost records are
// written back untouched and left out of totals. Only live ones are named in lost_amounts, so the
// deleted lost3 is absent. lost2 is "Uncategorized" yet wants no category.
TEST_F(MergeMonth, StoredRecordsWithLostAmountsStayAsStoredOutOfTheTotals) {
  auto record = [](const char* id, const char* amount, const char* category,
                   const char* more = "") {
    return std::string(R"({"id": ")") + id +
           R"(", "date": "2025-06-01", "vendor_raw": "V", "vendor_key": "V", "amount": )" + amount +
           R"(, "portal": "bmo", "category": ")" + category + R"(", "subcategory": "S")" + more +
           "}";
  };
  // Kept as text, read as documents, or replaced by a row: each kind beside lost ones, one of
  // which the cache would fill and one the user deleted.
  const std::string stored =
      "{\"transactions\": [" + record("lost0", "null", "Food", R"(, "notes": "ask the bank")") +
      ", " + record("kept", "-9999999999999.99", "Food") + ", " + record("lost1", "1e308", "Food") +
      ", " + record("replaced", "1", "Food") + ", " + record("lost2", "-1e13", "Uncategorized") +
      ", " + record("document", "2", "Uncategorized") + ", " +
      record("lost3", "null", "Food", R"(, "deleted": true)") + "]}";
  const std::string text = pretty_json(Json::parse(stored));
  const std::vector<std::string> live_lost = {"lost0", "lost1", "lost2"};
  for (size_t fields_up_to : {size_t{1} << 20, size_t{0}}) {
    SCOPED_TRACE(fields_up_to);
    test::write_file(dir / "processed/2025-06.json", text);
    // Merged with nothing, the month is written back byte for byte.
    MergedMonth same = merge_txs_for_month(load_for_merge("2025-06", fields_up_to), {});
    // Live lost ids come in stored order.
    EXPECT_EQ(same.lost_amounts, live_lost);
    EXPECT_EQ(month_text(same.document, same.records), text);

    MonthRecords rows;
    rows.push_back(typed_record(row("new", 3.0), store));
    rows.push_back(typed_record(row("replaced", 4.0), store));
    MergedMonth m = merge_txs_for_month(load_for_merge("2025-06", fields_up_to), std::move(rows));
    EXPECT_EQ(m.lost_amounts, live_lost);
    std::vector<std::string> ids, untotalled, wanting;
    for (const auto& r : m.records) {
      const LedgerEntry e = summary_view(r);
      ids.push_back(e.id);
      if (!e.totalled) untotalled.push_back(e.id);
      if (wants_category(r)) wanting.push_back(e.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"lost0", "kept", "lost1", "replaced", "lost2",
                                             "document", "lost3", "new"}));
    EXPECT_EQ(untotalled, (std::vector<std::string>{"lost0", "lost1", "lost2", "lost3"}));
    // Only "document" and "new" have a valid amount and an open category.
    EXPECT_EQ(wanting, (std::vector<std::string>{"document", "new"}));
    // Seven stored records come before the one appended row.
    EXPECT_EQ(m.first_new, 7u);
    EXPECT_EQ(m.new_count, 1u);
    // "kept" still reads cleanly, so it stays as saved text; "replaced" became the typed row.
    EXPECT_NE(m.records[1].kept(), nullptr);
    EXPECT_TRUE(m.records[3].typed());
    const std::string saved = month_text(m.document, m.records);
    const Json stored_doc = Json::parse(stored);
    for (const auto& lost : stored_doc["transactions"]) {
      if (lost["id"] == "kept" || lost["id"] == "replaced" || lost["id"] == "document") continue;
      std::string nested = pretty_json(lost);
      // Each newline becomes a newline plus four spaces, matching the record's nesting in the
      // saved month. Adding 5 moves past the inserted text, so the same newline is not found
      // again.
      for (size_t at = 0; (at = nested.find('\n', at)) != std::string::npos; at += 5)
        nested.replace(at, 1, "\n    ");
      EXPECT_NE(saved.find(nested), std::string::npos) << nested;
    }
  }
  // A stored amount of another kind is no lost value: the month still fails to read.
  test::write_file(dir / "processed/2025-07.json",
                   "{\"transactions\": [" + record("text", "\"2.5\"", "Food") + "]}");
  // A text amount is not a lost value: it is listed nowhere and fails when summarized.
  MergedMonth m = merge_txs_for_month("2025-07", {});
  EXPECT_TRUE(m.lost_amounts.empty());
  EXPECT_THROW(summary_view(m.records[0]), TypeError);
}

TEST_F(MergeMonth, UnreadableOrMisshapenMonthsFail) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{\"transactions\": [{\"id\": 1,}]}",
       "Expecting property name enclosed in double quotes: line 1 column 28 (char 27)"},
      {"[1]", "month document is not an object"},
      {"{\"transactions\": {}}", "'transactions' is not a list"},
      // A fault after the records fails the merge as a whole.
      {"{\"transactions\": [{\"id\": \"a\", \"notes\": \"n\"}],\n \"summary\": {\"x\": tru}}",
       "Expecting value: line 2 column 19 (char 64)"},
      {"{\"transactions\": [{\"id\": \"a\"}, {\"id\": \"b\", \"notes\": \"\\q\"}]}",
       "Invalid \\escape: line 1 column 54 (char 53)"},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "processed/2025-02.json", c.text);
    try {
      merge_txs_for_month("2025-02", {});
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A month with no file merges into a new skeleton that carries its month name.
  EXPECT_EQ(merge_txs_for_month("2025-03", {}).document["month"], "2025-03");
}

}  // namespace
}  // namespace dkt
