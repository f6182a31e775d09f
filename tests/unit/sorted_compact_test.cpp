// The tree-less sorted writer against the full parser: same value, same text where numbers are
// already in their shortest form, and nothing for text that is not one JSON value.
#include "src/json/sorted_compact.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace dkt::desktop {
namespace {

// Compact dump with no indent and no ASCII escaping; invalid UTF-8 is replaced instead of
// throwing, and keys come out sorted because nlohmann::json keeps objects in a std::map.
std::string full_parser(const std::string& text) {
  return nlohmann::json::parse(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(SortedCompactJson, MatchesTheFullParsersText) {
  for (const std::string text : {
           R"({"b": 1, "a": {"d": [true, false, null], "c": "x"}})",
           R"(  {"z": {}, "y": [], "x": [{}, []]}  )",
           R"({"a": 1, "a": 2, "b": 0, "a": 3})",
           R"({"\u00e9": 1, "f": 2, "é2": 3, "\"q": 4, "\\": 5, "\ud83d\ude00": 6, "\n": 7})",
           R"({"s": "tab\t quote\" slash\/ uni\u0041 \ud83d\ude00 é"})",
           R"([12.0, -0.5, 0, -3, 1.25, 123456789012])",
           R"({"B": 1, "a": 2, "_": 3, "Z": 4, "aa": 5, "a ": 6})",
           "\"alone\"",
           "null",
           "[]",
       }) {
    SCOPED_TRACE(text);
    auto sorted = sorted_compact_json(text);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(nlohmann::json::parse(*sorted), nlohmann::json::parse(text));
    if (text.find("\\u") == std::string::npos && text.find("\\/") == std::string::npos) {
      EXPECT_EQ(*sorted, full_parser(text));
    }
  }
}

TEST(SortedCompactJson, KeepsNumberTextsThatReadAsTheSameValue) {
  // Numbers keep their written text: 1e2 stays 1e2 and 1.50 keeps its zero, while the full parser
  // would write 100.0 and 1.5, yet both read back as the same values.
  auto sorted = sorted_compact_json(R"({"n": [1e2, 1.50, -0.0]})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, R"({"n":[1e2,1.50,-0.0]})");
  EXPECT_EQ(nlohmann::json::parse(*sorted), nlohmann::json::parse(R"({"n": [100.0, 1.5, -0.0]})"));
}

TEST(SortedCompactJson, GivesNothingForTextThatIsNotOneValue) {
  for (const std::string text :
       {"", "   ", "{", "{\"a\" 1}", "{\"a\": 1,}", "[1 2]", "[1,]", "01", "1.", "-", "1e", "tru",
        "{\"a\": 1} x", "\"unterminated", "\"bad \\x escape\"", "\"\\u12G4\"", "\"ctl \x01\"",
        "{a: 1}", "[nul]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(sorted_compact_json(text));
  }
  // 600 nested lists are refused while 400 pass, so the depth limit lies between 401 and 600.
  EXPECT_FALSE(sorted_compact_json(std::string(600, '[') + std::string(600, ']')));
  EXPECT_TRUE(sorted_compact_json(std::string(400, '[') + std::string(400, ']')));
}

// Past a megabyte the items of a list near the top are written on several threads.
std::string long_bundle(const std::string& item_tail) {
  // Builds 300 months of 60 transactions each; the vendor string hides brackets, braces and an
  // escaped quote inside quotes, and "amount" repeats so its last value must win.
  std::string months;
  for (int m = 0; m < 300; ++m) {
    if (m > 0) months += ",\n    ";
    months += "{\"month\": \"m" + std::to_string(m) + "\", \"transactions\": [";
    for (int t = 0; t < 60; ++t) {
      if (t > 0) months += ", ";
      months += R"({"vendor": "Café [x], {y}", "amount": -1.5, "id": "a\"b", "amount": )" +
                std::to_string(t) + "}";
    }
    // The tail is spliced only into month 150, after its transactions, putting a fault in the
    // middle of the long list.
    months += "]" + (m == 150 ? item_tail : std::string()) + "}";
  }
  return "{\"months\": [\n    " + months + "\n  ], \"categories\": {\"b\": 1, \"a\": [2]}}";
}

TEST(SortedCompactJson, LongListsComeOutWholeAndInOrder) {
  const std::string text = long_bundle("");
  // Size must pass one megabyte so the threaded path is taken.
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  auto sorted = sorted_compact_json(text);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, nlohmann::json::parse(text).dump(-1, ' ', false));
  // Each tail breaks the text with a missing comma, a trailing comma, a raw control byte, a
  // dangling comma or an extra ']'.
  for (const std::string tail : {", \"x\": 1 2", ", \"x\": [1,]", ", \"x\": \"\x01\"", ",", "]"}) {
    SCOPED_TRACE(tail);
    EXPECT_FALSE(sorted_compact_json(long_bundle(tail)));
  }
  // Cutting before the last ']' leaves the final list and both objects unclosed.
  EXPECT_FALSE(sorted_compact_json(text.substr(0, text.rfind(']'))));
}

TEST(SortedCompactJson, StoredDocumentsComeOutAsTheFullParserWritesThem) {
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(DKT_FIXTURES)) {
    if (entry.path().extension() != ".json") continue;
    std::string text = dkt::test::read_file(entry.path());
    // Fixtures the full parser rejects are skipped; every accepted one must also be accepted here.
    if (!nlohmann::json::accept(text)) continue;
    SCOPED_TRACE(entry.path().string());
    auto sorted = sorted_compact_json(text);
    ASSERT_TRUE(sorted);
    EXPECT_EQ(nlohmann::json::parse(*sorted), nlohmann::json::parse(text));
    ++checked;
  }
  // Fails if no fixture was checked, so an empty directory cannot pass.
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace dkt::desktop
