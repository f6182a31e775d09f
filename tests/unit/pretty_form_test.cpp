#include <gtest/gtest.h>

#include "processing/errors.hpp"
#include "processing/json/parse.hpp"
#include "processing/json/pretty.hpp"
#include "processing/storage/json_files.hpp"

namespace dkt {
namespace {

// The check must agree with a parse and rewrite on every text, canonical or not.
TEST(PrettyForm, AgreesWithAParseAndRewrite) {
  struct Case {
    std::string text;
    bool pretty;
  };
  // Wide objects, with and without a repeated key.
  auto wide = [](bool repeat) {
    std::string text = "{";
    for (int k = 0; k < 20; ++k)
      text += std::string(k ? ",\n" : "\n") + "  \"k" + std::to_string(repeat && k == 19 ? 3 : k) +
              "\": " + std::to_string(k);
    return text + "\n}";
  };
  const Case cases[] = {
      {wide(false), true},
      {wide(true), false},
      {"{\n  \"a\": [\n    1,\n    -2.5,\n    \"x\"\n  ],\n  \"b\": {},\n  \"c\": []\n}", true},
      {"{\n  \"t\": \"q \\\" b \\\\ n \\n r \\r t \\t \\b \\f \\u0007 \\u001f \x7f é 😀 /\"\n}",
       true},
      {"[\n  true,\n  false,\n  null,\n  0,\n  18446744073709551615,\n  -9223372036854775808\n]",
       true},
      {"[\n  0.1,\n  12.0,\n  -0.0,\n  1e+16,\n  1.5e-05,\n  0.0001,\n  2.5e-300\n]", true},
      {"\"\"", true},
      {"{\n  \"a\": 1\n}\n", false},             // trailing line break
      {" {}", false},                            // leading space
      {"{ }", false},                            // space in an empty object
      {"{\n  \"a\" : 1\n}", false},              // space before the colon
      {"{\n   \"a\": 1\n}", false},              // indentation
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", false},  // repeated key
      {"{\n  \"a\": {\n    \"k\": 1\n  },\n  \"b\": {\n    \"k\": 2\n  }\n}", true},
      {"[\n  1, 2\n]", false},
      {"\"\\/\"", false},      // escaped slash
      {"\"\\u00e9\"", false},  // escaped non-ASCII
      {"\"\\u001F\"", false},  // upper-case hex
      {"\"\\u000a\"", false},  // has a short form
      {"\"\\u0020\"", false},  // not a control character
      {"-0", false},
      {"1E5", false},
      {"1e5", false},
      {"100000.0", true},
      {"1.50", false},
      {"18446744073709551616", false},  // wider than 64 bits: read as a float
      {"1.0e+16", false},
      {"1e400", false},  // written as null
      {"[\n  1\n]", true},
      {"[\n  1\n ]", false},
      {"tru", false},
      {"{\n  \"a\": 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bool rewrites_to_itself = false;
    try {
      rewrites_to_itself = pretty_json(parse_json(c.text)) == c.text;
    } catch (const JSONDecodeError&) {
    }
    EXPECT_EQ(rewrites_to_itself, c.pretty);
    EXPECT_EQ(is_pretty_form(c.text), c.pretty);
  }
}

TEST(PrettyForm, DepthBeyondTheParsersLimitIsNotTaken) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "[\n" + std::string(static_cast<size_t>(i + 1) * 2, ' ');
  deep += "1";
  for (int i = 599; i >= 0; --i) deep += "\n" + std::string(static_cast<size_t>(i) * 2, ' ') + "]";
  EXPECT_FALSE(is_pretty_form(deep));
  EXPECT_THROW(parse_json(deep), JSONDecodeError);
}

}  // namespace
}  // namespace dkt
