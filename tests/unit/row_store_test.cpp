#include "processing/records/row_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace dkt {
namespace {

// Rows held in memory, spilled to the file, or kept in memory because no file can be made or
// written all read back as they were given; the file never shows in the temporary folder.
TEST(RowStore, RowsComeBackAsTheyWereGivenWhereverTheyWait) {
  enum class Fault { kNone, kNoFolder, kNoRoom };
  struct Case {
    const char* name;
    size_t budget;
    Fault fault;
    bool spills;
  } cases[] = {
      {"in memory", RowStore::kDefaultBudget, Fault::kNone, false},
      {"spilled", 1000, Fault::kNone, true},
      {"no temporary folder", 1000, Fault::kNoFolder, false},
      {"no room in the file", 1000, Fault::kNoRoom, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::string folder =
        c.fault == Fault::kNoFolder ? (tmp / "missing").string() : tmp.path().string();
    const char* old = std::getenv("TMPDIR");
    const std::string kept = old ? old : "";
    setenv("TMPDIR", folder.c_str(), 1);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    if (c.fault == Fault::kNoRoom) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit none = limit;
      none.rlim_cur = 0;
      setrlimit(RLIMIT_FSIZE, &none);
    }
    std::vector<std::string> rows;
    std::vector<uint64_t> at;
    {
      RowStore store(c.budget);
      // Rows of many sizes, one larger than the pieces the file is written in.
      for (size_t i = 0; i < 3000; ++i) {
        rows.push_back(std::string(i % 700, static_cast<char>('a' + i % 26)) + std::to_string(i));
        if (i == 1500) rows.back() = std::string(3 << 20, 'z');
        at.push_back(store.add(rows.back()));
      }
      EXPECT_EQ(store.spilled() > 0, c.spills);
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
      // In order, backwards, and each row twice.
      for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(store.get(at[i], rows[i].size()), rows[i]);
      for (size_t i = rows.size(); i-- > 0;) ASSERT_EQ(store.get(at[i], rows[i].size()), rows[i]);
      EXPECT_EQ(store.intern("Food"), store.intern(std::string("Fo") + "od"));
    }
    setrlimit(RLIMIT_FSIZE, &limit);
    if (old) {
      setenv("TMPDIR", kept.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

}  // namespace
}  // namespace dkt
