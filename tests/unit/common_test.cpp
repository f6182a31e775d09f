/*
 * Tests for the record helpers and the storage layer: vendor key normalising, transfer detection,
 * card last-four extraction, date and amount parsing, transaction ids and their fixed two-decimal
 * amounts, quoting for messages, and month keys. The storage tests write JSON only inside the data
 * folder set by init_data_paths, read JSON and text files with their encoding rules, and match
 * pretty_json and parse_json against nlohmann::json. The parser tests also check error messages
 * giving line, column and character offset, and that JSONCutShort is raised for text that ends too
 * early but not for text that is simply wrong.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "processing/errors.hpp"
#include "processing/json/parse.hpp"
#include "processing/records/account_last4.hpp"
#include "processing/records/amounts.hpp"
#include "processing/records/dates.hpp"
#include "processing/records/quoted.hpp"
#include "processing/records/transaction.hpp"
#include "processing/records/transfers.hpp"
#include "processing/records/vendor_keys.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/storage/text_files.hpp"
#include "support/awkward_amounts.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

TEST(NormalizeVendor, Examples) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"STARBUCKS #1234 OTTAWA ON", "starbucks ottawa"},
      {"POS PURCHASE SHELL C12345 CALGARY AB", "shell c12345 calgary"},
      {"PAYPAL *NETFLIX 55 CA", "paypal netflix"},
      {"Visit https://Example.com/x now", "visit now"},
      {"HTTP://EXAMPLE.COM", ""},
      {"A & W 4412", "a w"},
      {"Interac e-Transfer 12 x", "interac e-transfer x"},
      {"", ""},
      {"WWW.SHOP.COM ORDER", "order"},
      {"\xEF\xAC\x81NE FOODS", "fine foods"},                                     // ligature folds
      {"\xEF\xBC\xB3\xEF\xBC\xB4\xEF\xBC\xAF\xEF\xBC\xB2\xEF\xBC\xA5", "store"},  // full width
      {"INTERNET FEE INT 7 Q", "internet q"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_vendor(c.in), c.want) << c.in;
}

TEST(NormalizeVendor, KeepsCombiningMarksApart) {
  // The accented letter comes out as the base letter followed by a combining mark that is kept,
  // not dropped.
  EXPECT_EQ(normalize_vendor("Café"), "cafe\xCC\x81");
  EXPECT_EQ(normalize_vendor("CAFÉ DU MONDE"), "cafe\xCC\x81 du monde");
}

TEST(InterPortalTransfer, EachPatternAndNearMisses) {
  const char* transfers[] = {
      "PAYPAL TRANSFER 123",
      "Withdraw to PayPal",
      "Instacart charge",
      "Amazon gift card reload",
      "CREDIT CARD PAYMENT",
      "CC PAYMENT 99",
      "Online payment to Mastercard",
      "Payment to Capital One",
      "Transfer to TD VISA",
      "Transfer from chequing to mastercard",
      "AMEX  PAYMENT",
      "Internet Banking Transfer",
      "AUTOMATIC PAYMENT RECEIVED - THANK YOU",
      "Online payment, thank you",
      "PAYMENT - THANK YOU",
      "Automatic pymt received",
      "Online transfer ref TF 123",
  };
  for (const char* t : transfers) EXPECT_TRUE(is_inter_portal_transfer(t)) << t;
  // Each of these only comes close to a transfer pattern and must not match, such as a PayPal
  // purchase, a word merely starting with "Paypal" or a transfer to savings.
  const char* others[] = {"PAYPAL *SPOTIFY",     "",
                          "Paypalx payment",     "Grocery payments",
                          "Transfer to savings", "Amazon.ca order"};
  for (const char* t : others) EXPECT_FALSE(is_inter_portal_transfer(t)) << t;
}

TEST(ExtractLast4, Examples) {
  EXPECT_EQ(extract_last4("Card number XXXX XXXX XXXX 7610"), "7610");
  EXPECT_EQ(extract_last4("4500***5896"), "5896");
  // No run of four digits, so the result is empty.
  EXPECT_EQ(extract_last4("12 3"), "");
  EXPECT_EQ(extract_last4(""), "");
}

TEST(ParseDate, FormatsInOrder) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2025-04-05", "2025-04-05"},     {"2025-4-5", "2025-04-05"},
      {"04/05/2025", "2025-04-05"},     {"4/5/2025", "2025-04-05"},
      {"13/04/2025", "2025-04-13"},     {"20250405", "2025-04-05"},
      {"Apr 5, 2025", "2025-04-05"},    {"april 5, 2025", "2025-04-05"},
      {"APR   5,  2025", "2025-04-05"}, {"05-Apr-2025", "2025-04-05"},
      {"  2024-02-29 ", "2024-02-29"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date(c.in), c.want) << c.in;
}

TEST(ParseDate, FailuresQuoteTheTrimmedText) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"Sept 5, 2025", "Unrecognized date: 'Sept 5, 2025'"},
      {" 2025/04/05 ", "Unrecognized date: '2025/04/05'"},
      {"2025-02-30", "Unrecognized date: '2025-02-30'"},
      {"13/13/2025", "Unrecognized date: '13/13/2025'"},
      {"it's", "Unrecognized date: \"it's\""},
      {"", "Unrecognized date: ''"},
  };
  for (const auto& c : cases) {
    try {
      parse_date(c.in);
      ADD_FAILURE() << c.in << " parsed";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ParseAmount, Examples) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"$1,234.56", 1234.56}, {"(50.00)", -50.0}, {"1234.56-", -1234.56},
      {"50.00 CR", -50.0},    {"50 Cr", 0.0},     {"1.234,56 EUR", 1234.56},
      {"1 234,56", 1234.56},  {"12,5", 12.5},     {"1,234", 1234.0},
      {"USD 12", 12.0},       {"abc", 0.0},       {"CAD$ 9.99", 9.99},
      {"-50.00 CR", 50.0},    {"", 0.0},          {"  ", 0.0},
      {"€ 3.50", 3.5},        {"1e3", 1000.0},    {"nan", 0.0},
      {"inf", 0.0},           {".5", 0.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_amount(c.in), c.want) << c.in;
  // "0.00-" gives negative zero; EXPECT_EQ cannot tell its sign, so signbit checks it.
  double z = parse_amount("0.00-");
  EXPECT_EQ(z, 0.0);
  EXPECT_TRUE(std::signbit(z));
  // A JSON null reads as 0.0 and a JSON number is taken as it is.
  EXPECT_EQ(parse_amount(Json(nullptr)), 0.0);
  EXPECT_EQ(parse_amount(Json(12.25)), 12.25);
}

TEST(ParseAmount, ThousandsGroupedBetweenDigits) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"-2\u00a0026,41", -2026.41},          // no-break space
      {"-2\u202f026,41", -2026.41},          // narrow no-break space
      {"1\u2009234\u2009567,8", 1234567.8},  // thin space
      {"11'373.94", 11373.94},
      {"11\u2019373.94", 11373.94},
      {"1'234'567", 1234567.0},
      {"2\u00a0026,41\u00a0EUR", 2026.41},
      {"(1\u202f200,00)", -1200.0},
      // Only a mark between two digits groups them.
      {"12\u00a0ab", 0.0},
      {"12 ab", 0.0},
      {"'12", 0.0},
      {"12'", 0.0},
      {"1''234", 0.0},
      {"1\u00a0 234", 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_amount(c.in), c.want) << c.in;
}

TEST(MakeId, HashesTheJoinedText) {
  // SHA-1 of "bmo|BMO Chequing|2025-04-05|12.50|TIM HORTONS".
  EXPECT_EQ(Transaction::make_id("bmo", "BMO Chequing", "2025-04-05", 12.5, "TIM HORTONS"),
            "bmo_05ed3e9cdf9a5979");
  // fixed2 writes negative zero as "-0.00", so the joined text differs and so do the two ids.
  EXPECT_NE(Transaction::make_id("x", "", "2025-01-01", -0.0, "t"),
            Transaction::make_id("x", "", "2025-01-01", 0.0, "t"));
  EXPECT_EQ(fixed2(-0.0), "-0.00");
  EXPECT_EQ(fixed2(2.675), "2.67");  // the stored double is below the half
  EXPECT_EQ(fixed2(0.125), "0.12");  // exact half goes to even
}

// The shortcut for whole cents must give what rounding the exact binary value gives.
TEST(Amounts, Fixed2AndRound2RoundTheExactValue) {
  // The expected text is printf's "%.2f" of the exact binary value; round2 must equal that text
  // read back, including the sign of a zero.
  for (double v : test::awkward_amounts()) {
    char want[400];
    std::snprintf(want, sizeof want, "%.2f", v);
    EXPECT_EQ(fixed2(v), want) << v;
    const double rounded = std::strtod(want, nullptr);
    EXPECT_EQ(round2(v), rounded) << v;
    EXPECT_EQ(std::signbit(round2(v)), std::signbit(rounded)) << v;
  }
  // NaN passes through round2 unchanged.
  EXPECT_TRUE(std::isnan(round2(std::nan(""))));
}

TEST(Transaction, JsonRoundTripAndRequiredFields) {
  Transaction t;
  t.id = "bmo_1";
  t.date = "2025-04-05";
  t.vendor_raw = "X";
  t.vendor_key = "x";
  t.amount = 12.0;
  t.portal = "bmo";
  Json j = t.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // to_json writes members in this fixed order, all 15 of them.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "date", "vendor_raw", "vendor_key", "amount", "portal",
                                      "account", "category", "subcategory", "notes", "deleted",
                                      "source_file", "raw", "institution_name", "account_last4"}));
  EXPECT_EQ(j.dump(), Transaction::from_json(j).to_json().dump());
  Json extra = j;
  extra["stray"] = 1;
  extra.erase("notes");
  // from_json ignores unknown members and reads a missing notes member as an empty string.
  EXPECT_EQ(Transaction::from_json(extra).notes, "");
  // Each of these six members is required: removing any one throws KeyError.
  for (const char* key : {"id", "date", "vendor_raw", "vendor_key", "amount", "portal"}) {
    Json missing = j;
    missing.erase(key);
    EXPECT_THROW(Transaction::from_json(missing), KeyError) << key;
  }
}

TEST(Quoted, ChoosesQuotesAndEscapes) {
  EXPECT_EQ(quoted("abc"), "'abc'");
  EXPECT_EQ(quoted("it's"), "\"it's\"");
  // With both kinds of quote present, single quotes are used and the inner single quote is
  // escaped.
  EXPECT_EQ(quoted("it's \"x\""), "'it\\'s \"x\"'");
  // Backslash, newline, tab and other control bytes are written as escapes.
  EXPECT_EQ(quoted("a\\b\nc\td\x01"), "'a\\\\b\\nc\\td\\x01'");
  EXPECT_EQ(quoted("caf\xC3\xA9"), "'caf\xC3\xA9'");
  EXPECT_EQ(quoted("\xE2\x80\x8B"), "'\\u200b'");
}

TEST(Months, KeyAndPrevious) {
  using namespace std::chrono;
  EXPECT_EQ(month_key("2025-04-05"), "2025-04");
  // A text too short to hold a month comes back whole.
  EXPECT_EQ(month_key("abc"), "abc");
  // previous_month steps back across the year boundary.
  EXPECT_EQ(previous_month(2026y / January / 15), "2025-12");
  EXPECT_EQ(previous_month(2025y / October / 1), "2025-09");
}

// Folders inside the data folder in force are made; the data folder itself, gone with its
// drive, is not, nor is a folder outside it.
TEST(JsonFiles, SaveMakesFoldersInsideTheDataFolderAndReplacesWhole) {
  test::TempDir dir;
  const std::filesystem::path data = dir / "data";
  std::filesystem::create_directory(data);
  init_data_paths(data);
  // The processed subfolder does not exist yet; save_json must make it because it lies inside the
  // data folder.
  auto target = data / "processed/2025-04.json";
  Json doc = Json::object();
  doc["b"] = "é";
  doc["a"] = Json::array();
  doc["n"] = 12.0;
  save_json(target, doc);
  // Two-space indent, members in insertion order, non-ASCII written raw, and 12.0 keeps its ".0".
  EXPECT_EQ(test::read_file(target), "{\n  \"b\": \"é\",\n  \"a\": [],\n  \"n\": 12.0\n}");
  // No .tmp file is left next to the target after the write.
  EXPECT_FALSE(std::filesystem::exists(data / "processed/2025-04.json.tmp"));
  EXPECT_EQ(load_json(target).dump(), doc.dump());

  // A path outside the data folder throws and no folder is created for it.
  EXPECT_THROW(save_json(dir / "elsewhere/x.json", doc), std::filesystem::filesystem_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  // Moving the data folder away stands for its drive being gone: saving must throw rather than
  // make the data folder again.
  std::filesystem::rename(data, dir / "away");
  EXPECT_THROW(save_json(target, doc), std::filesystem::filesystem_error);
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(JsonFiles, LoadFailures) {
  test::TempDir dir;
  test::write_file(dir / "bom.json", "\xEF\xBB\xBF{}");
  test::write_file(dir / "bad.json", "{\"a\": ");
  test::write_file(dir / "latin.json", "{\"a\": \"\xE9\"}");
  EXPECT_THROW(load_json(dir / "missing.json"), FileNotFoundError);
  // A file starting with a UTF-8 byte order mark is refused as a decode error, not skipped.
  EXPECT_THROW(load_json(dir / "bom.json"), JSONDecodeError);
  EXPECT_THROW(load_json(dir / "bad.json"), JSONDecodeError);
  // Text that is not valid UTF-8 raises UnicodeDecodeError, unlike read_text_smart below.
  EXPECT_THROW(load_json(dir / "latin.json"), UnicodeDecodeError);
}

TEST(ReadTextSmart, EncodingsAndLineEnds) {
  test::TempDir dir;
  test::write_file(dir / "utf8.csv",
                   "\xEF\xBB\xBF"
                   "a\r\nb\rc\n");
  test::write_file(dir / "cp1252.csv", "caf\xE9 \x80 \x96");
  test::write_file(dir / "latin1.csv", "\x81\xE9");
  // The UTF-8 byte order mark is dropped and both CR LF and a lone CR become LF.
  EXPECT_EQ(read_text_smart(dir / "utf8.csv"), "a\nb\nc\n");
  // Text that is not valid UTF-8 is read as Windows-1252.
  EXPECT_EQ(read_text_smart(dir / "cp1252.csv"), "café € –");
  // A byte Windows-1252 leaves undefined makes the read fall back to Latin-1, where every byte
  // maps to the code point of the same value.
  EXPECT_EQ(read_text_smart(dir / "latin1.csv"), "\xC2\x81\xC3\xA9");
  EXPECT_THROW(read_text_smart(dir / "none.csv"), FileNotFoundError);
}

}  // namespace
}  // namespace dkt

namespace dkt {
namespace {

TEST(PrettyJson, MatchesTheReferenceWriter) {
  Json doc = Json::parse(R"({"a": [1, -2, 18446744073709551615, true, null, {}, []],
    "floats": [0.1, 12.0, -0.0, 1e16, 1.5e-5, 0.0001, 123456789.125,
               2.5e-300, 1e300, 25.004],
    "text": "quote \" back \\ nl \n tab \t bell \u0007 del \u007f é 😀 /",
    "nested": {"x": {"y": [{"z": "w"}]}}})");
  // Must equal nlohmann's dump with a two-space indent and invalid UTF-8 replaced rather than
  // thrown on.
  EXPECT_EQ(pretty_json(doc), doc.dump(2, ' ', false, Json::error_handler_t::replace));
  // The invalid byte becomes the UTF-8 replacement character.
  EXPECT_EQ(pretty_json(Json("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
  EXPECT_EQ(pretty_json(Json(1234567890123456.0)), "1234567890123456.0");  // below 1e16: plain
}

}  // namespace
}  // namespace dkt

namespace dkt {
namespace {

TEST(ParseJson, ReadsWhatTheReferenceReads) {
  const char* texts[] = {
      R"({"b": 1, "a": [true, false, null, -0, 1.5e3, 18446744073709551615, -12]})",
      R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")",
      R"( {"nested": {"deep": [[], {}, [{"x": "y"}]]}} )",
      R"({"a": 1, "b": 2, "a": 3})",
  };
  // Compared through dump(), so escapes, numbers and whatever Json::parse does with the repeated
  // key "a" must all come out the same.
  for (const char* t : texts) EXPECT_EQ(parse_json(t).dump(), Json::parse(t).dump()) << t;
}

TEST(ParseJson, RejectsWithPositions) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"{\"a\": }", "Expecting value: line 1 column 7 (char 6)"},
      {"{\"a\": 1,\n \"b\" 2}", "Expecting ':' delimiter: line 2 column 6 (char 14)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{a: 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"{} x", "Extra data: line 1 column 4 (char 3)"},
      {"NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {std::string(100000, '['), "Maximum nesting depth exceeded: line 1 column 514 (char 513)"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << c.text.substr(0, 20) << " parsed";
    } catch (const JSONDecodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Whether a failure is the end of the text coming too soon, as in a file cut short.
bool cut_short(const std::string& text) {
  try {
    parse_json(text);
    ADD_FAILURE() << text << " parsed";
  } catch (const JSONCutShort&) {
    return true;
  } catch (const JSONDecodeError&) {
  }
  return false;
}

TEST(ParseJson, TellsATextCutShortFromOneThatIsNoJson) {
  // Every token kind, each cut off at every byte: numbers in all their parts, literals,
  // escapes, a surrogate pair, nesting.
  const std::string whole =
      R"({"a": [true, false, null, -0, 1.5e-3, 12E+4], "esc": "\" \\ \/ \n \u00e9 \ud83d\ude00",)"
      "\n  \"nested\": {\"deep\": [[], {}, [{\"x\": \"y\"}]]}}";
  // Every proper prefix, the empty text included, must fail as cut short.
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_TRUE(cut_short(whole.substr(0, n))) << whole.substr(0, n);
  for (const char* text : {"{\"a\": }", "[1 2]", "{a: 1}", "\"a\tb\"", "{} x", "NaN", "tru e",
                           "[1.x]", "\"\\uZZZZ\"", "\"\\q\"", "nul", "[1,]"}) {
    // Of these wrong texts only "nul", a prefix of the literal null, counts as cut short; "tru e"
    // does not, since the space makes it wrong and not merely unfinished.
    EXPECT_EQ(cut_short(text), std::string_view(text) == "nul") << text;
  }
}

}  // namespace
}  // namespace dkt
