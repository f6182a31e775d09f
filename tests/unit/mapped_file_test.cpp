#include "processing/storage/mapped_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "processing/errors.hpp"
#include "processing/storage/json_files.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

// A stored file mapped reads and fails exactly as one read whole, before and after its pages
// are given back.
TEST(MappedFile, MappedTextsReadAndFailAsReadOnes) {
  test::TempDir dir;
  const std::string big = "[\"" + std::string(3 << 20, 'x') + "\u00e9\"]";
  const std::string cases[] = {
      "{\"a\": 1}",
      big,
      "",
      std::string("{\"a\": \"\xC3\"}"),         // a character cut short
      big.substr(0, 1 << 20) + "\xFF" + "\"]",  // a bad byte past the first page
      "\xEF\xBB\xBF{}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    test::write_file(dir / "m.json", text);
    std::string read, read_error;
    try {
      read = read_json_text(dir / "m.json");
    } catch (const std::exception& e) {
      read_error = e.what();
    }
    for (size_t map_from : {size_t{0}, MappedFile::kMapFrom}) {
      try {
        auto mapped = map_json_text(dir / "m.json", map_from);
        EXPECT_EQ(read_error, "");
        EXPECT_EQ(mapped->text(), read);
        mapped->release(4096);
        mapped->release();
        EXPECT_EQ(mapped->text(), read);
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), read_error);
      }
    }
  }
  EXPECT_THROW(MappedFile(dir / "missing.json", 0), FileNotFoundError);
}

}  // namespace
}  // namespace dkt
