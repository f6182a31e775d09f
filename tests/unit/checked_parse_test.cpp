// The desktop program's JSON readers: texts nested past the limit are parse errors that say
// where, never trees too deep to walk.
#include "src/json/checked_parse.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dkt::desktop {
namespace {

// `depth` lists, one inside the other, closed.
std::string nested(std::size_t depth) {
  // For example nested(2) is "[[]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

// The error text of `parse`, or "<parsed>".
std::string outcome(const std::function<void()>& parse) {
  // Only nlohmann parse errors are caught; any other exception leaves the test as an error.
  try {
    parse();
  } catch (const nlohmann::json::parse_error& e) {
    return parse_error_text(e);
  }
  return "<parsed>";
}

TEST(CheckedParse, TextsNestedPastTheLimitAreRefusedWhereTheyGoTooDeep) {
  // 513 levels are allowed, so the 514th '[' at column 514 is where a long run of brackets fails.
  const std::string too_deep = "Maximum nesting depth exceeded at line 1 column 514";
  std::string objects;
  // Each prefix is five characters, so 513 of them fill 2565 columns and the 514th '{' sits at
  // column 2566.
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  struct Case {
    const char* what;
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"as deep as allowed", nested(513), "<parsed>"},
      {"one list deeper", nested(514), too_deep},
      {"100,000 deep", nested(100000), too_deep},
      {"100,000 deep and never closed", std::string(100000, '['), too_deep},
      {"objects count as lists do", objects,
       "Maximum nesting depth exceeded at line 1 column 2566"},
      {"a later line", "\n  " + nested(600), "Maximum nesting depth exceeded at line 2 column 516"},
      {"brackets in strings do not count", "[\"" + std::string(600, '[') + "\"]", "<parsed>"},
      {"nor after an escaped quote", "[\"\\\"" + std::string(600, '{') + "\", " + nested(600) + "]",
       "Maximum nesting depth exceeded at line 1 column 1120"},
      {"an earlier fault is told first", "[x, " + nested(600),
       "syntax error while parsing value - invalid literal; last read: '[x' at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // parse_plain and parse_checked must throw the same text, and parse_or_discarded must report
    // failure with a discarded value and not by throwing.
    EXPECT_EQ(outcome([&] { parse_plain(c.text); }), c.result);
    EXPECT_EQ(outcome([&] { parse_checked(c.text); }), c.result);
    EXPECT_EQ(parse_or_discarded(c.text).is_discarded(), c.result != "<parsed>");
  }
}

}  // namespace
}  // namespace dkt::desktop
