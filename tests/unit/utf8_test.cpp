#include "processing/text/utf8.hpp"

#include <gtest/gtest.h>

namespace dkt::text {
namespace {

// Bad bytes are found wherever they sit against the 32- and 8-byte steps over ASCII.
TEST(ValidUtf8, FindsBadBytesAtAnyOffset) {
  const std::string ascii = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
  struct Case {
    std::string tail;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"\xC3\xA9", true},          // é
      {"\xF0\x9F\x98\x80", true},  // an emoji
      {"\xFF", false},             // never a UTF-8 byte
      {"\xC3", false},             // cut short at the end
      {"\xC3"
       "a",
       false},                  // continuation missing
      {"\xED\xA0\x80", false},  // a surrogate
      {"\xC0\xAF", false},      // overlong
      {"\xE9t\xE9", false},     // Latin-1 text
  };
  for (const auto& c : cases) {
    for (size_t lead = 0; lead <= ascii.size(); ++lead) {
      const std::string text = ascii.substr(0, lead) + c.tail + ascii.substr(0, 37);
      EXPECT_EQ(valid_utf8(text), c.valid) << lead << " ASCII bytes before case " << &c - cases;
    }
  }
}

}  // namespace
}  // namespace dkt::text
