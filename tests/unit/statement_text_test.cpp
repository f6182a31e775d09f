#include "processing/storage/statement_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "processing/errors.hpp"
#include "processing/storage/text_files.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

// Kilobytes of this process's resident pages of one kind ("RssFile:", "RssAnon:").
long resident_kb(const std::string& kind) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == kind) {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return -1;
}

// Mapped or read, converted or not, a statement reads as read_text_smart reads it, with a
// line end or a character across every piece edge of the conversion.
TEST(StatementText, ReadsAsTheWholeFileReadDoes) {
  test::TempDir dir;
  const std::string long_lines = std::string((1 << 20) - 1, 'a') + "\r\n" +
                                 std::string((1 << 20) - 1, 'b') + "\xC3\xA9" + "\r";
  const std::string cases[] = {
      "a,b\n1,2\n",
      "\xEF\xBB\xBF"
      "a,b\r\n1,2\r\n",
      "a\rb\r\rc",
      long_lines,
      "caf\xE9 \x80 \x96\r\n",  // Windows-1252
      "\x81\xE9\r\n",           // a hole of Windows-1252: Latin-1
      std::string(1 << 20, 'x') + "\xE9",
      "\xEF\xBB\xBF",
      "",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 12));
    test::write_file(dir / "s.csv", bytes);
    const std::string expected = read_text_smart(dir / "s.csv");
    for (size_t map_from : {size_t{1}, StatementText::kMapFrom}) {
      StatementText text(dir / "s.csv", map_from);
      EXPECT_EQ(text.text(), expected) << "mapped from " << map_from;
      text.scanned();
      EXPECT_EQ(text.text(), expected) << "mapped from " << map_from;
      // Past the page of the half passed, the text is untouched.
      const size_t half = expected.size() / 2;
      text.passed(half);
      const size_t kept = std::min(expected.size(), half + 4096);
      EXPECT_EQ(text.text().substr(kept), std::string_view(expected).substr(kept));
    }
  }
  EXPECT_THROW(StatementText(dir / "missing.csv"), FileNotFoundError);
}

// What the reader has passed leaves memory: a mapped file's pages and a converted text's.
TEST(StatementText, PassedPagesGoBack) {
  test::TempDir dir;
  constexpr size_t kSize = size_t{48} << 20;
  for (const char* line : {"2024-01-02,SHOP,1.00\n", "2024-01-02,SHOP,1.00\r\n"}) {
    SCOPED_TRACE(line);
    std::string bytes;
    while (bytes.size() < kSize) bytes += line;
    test::write_file(dir / "big.csv", bytes);
    bytes = {};
    const std::string kind =
        std::string(line).find('\r') == std::string::npos ? "RssFile:" : "RssAnon:";
    StatementText text(dir / "big.csv", 1);
    auto lines = [&text] {
      size_t count = 0;
      for (char c : text.text()) count += c == '\n';
      return count;
    };
    const size_t expected = kSize / std::string(line).size() + 1;
    EXPECT_EQ(lines(), expected);
    if (kind == "RssFile:") {
      // A file's pages go back after a scan, and come back when read again.
      const long read = resident_kb(kind);
      text.scanned();
      EXPECT_GT(read - resident_kb(kind), static_cast<long>(kSize / 1024 / 2));
      EXPECT_EQ(lines(), expected);
    }
    const long read = resident_kb(kind);
    text.passed(text.text().size());
    EXPECT_GT(read - resident_kb(kind), static_cast<long>(kSize / 1024 / 2));
  }
}

}  // namespace
}  // namespace dkt
