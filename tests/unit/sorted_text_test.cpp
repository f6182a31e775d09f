#include "src/json/sorted_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace dkt::desktop {
namespace {

// What the reply used to be: the text parsed into the sorted model and dumped.
std::string through_the_model(const std::string& text) {
  return nlohmann::ordered_json(nlohmann::json::parse(text))
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(SortedJsonText, SameTextAsTheSortedModel) {
  const std::string cases[] = {
      // key order at every depth, arrays keep theirs, a repeated key keeps its last value
      R"({"b": {"z": [3, {"y": 1, "x": 2}], "a": null}, "a": [], "c": {}})",
      R"({"k": 1, "j": 2, "k": 3})",
      R"({"k": {"old": 1}, "a": 0, "k": {"new": 2}, "k": {"z": 1, "b": 2}})",
      // keys ordered by their bytes, escaped keys by their decoded text
      "{\"z\": 1, \"\xC3\xA9\": 2, \"Z\": 3, \"\\u00e0\": 4, \"a\\\"\": 5, \"a\": 6}",
      // string escapes are rewritten the model's way
      R"(["\/", "\u00e9\ud83d\ude00", "\u0001\u001f\b\f\n\r\t", "q\"b\\", "\u007f", "\u0000"])",
      "[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]",
      // numbers: a float keeps its ".0", other forms are normalised
      "[12.0, 1e2, 1E-7, -0, -0.0, 0.1, 4.35, 1.5e300, 2.5E+3, 123456789012345678]",
      "[9223372036854775807, -9223372036854775808, 18446744073709551615, "
      "18446744073709551616, -9223372036854775809, 1000000000000000000000]",
      // white space and a byte order mark around one value
      "\xEF\xBB\xBF \n\t{ \"a\" :\r\n true , \"b\":false}  \n",
      "\"just a string\"",
      "3",
  };
  for (const std::string& text : cases) {
    auto sorted = sorted_json_text(text);
    ASSERT_TRUE(sorted.has_value()) << text;
    EXPECT_EQ(*sorted, through_the_model(text)) << text;
  }
}

TEST(SortedJsonText, DeepNestingAndRefusedTextGiveNothing) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string refused[] = {
      "",
      "   ",
      "{",
      "{\"a\" 1}",
      "{\"a\": 1,}",
      "[1,]",
      "[1 2]",
      "{} {}",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "tru",
      "nul",
      "[\"a\nb\"]",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      "[1e400]",
      "{1: 2}",
      "[NaN]",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(sorted_json_text(text).has_value()) << text;
  }
  EXPECT_FALSE(sorted_json_text(deep).has_value());
}

}  // namespace
}  // namespace dkt::desktop
