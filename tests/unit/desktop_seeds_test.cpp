/*
 * Tests for the seed writer, which puts the default taxonomy, vendor category cache and portals
 * files into a folder only where no entry of that name exists yet. write_missing_seeds writes the
 * three names in a fixed order and stops at the first failure. The order is categories.json, then
 * category_cache.json, then portals.json. write_default_if_missing handles one name and returns an
 * error message or nullopt. Several tests run the writer in a child process whose writes are
 * capped through run_cut_short. The parent then checks that a cut write left no partial file and
 * that a later run completes the set.
 */
#include <unistd.h>

#include "desktop_test_support.hpp"
#include "src/commands/reply.hpp"
#include "src/seeds/seeds.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

TEST(Seeds, FreshFolderGetsTheExactSeedBytes) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  write_missing_seeds(dir);
  struct Case {
    const char* name;
    size_t bytes;
    size_t lines;
  };
  // Byte and newline counts pin the exact seed bytes, and the last check compares each written
  // file with its copy in the source tree's seed folder.
  for (const Case& c : {Case{"categories.json", 2552, 83}, Case{"category_cache.json", 19478, 211},
                        Case{"portals.json", 715, 13}}) {
    const std::string text = read_file(dir / c.name);
    EXPECT_EQ(text.size(), c.bytes) << c.name;
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines) << c.name;
    EXPECT_EQ(text.back(), '\n') << c.name;
    EXPECT_EQ(text, read_file(fs::path(DKT_SOURCE_DIR) / "seed" / c.name)) << c.name;
  }
  const auto cache = nlohmann::json::parse(read_file(dir / "category_cache.json"));
  // Parsing the written cache shows it is valid JSON with 203 vendor entries, one of which is
  // spot-checked.
  EXPECT_EQ(cache["vendors"].size(), 203u);
  EXPECT_EQ(cache["vendors"]["costco wholesale"]["subcategory"], "Wholesale Club");
}

TEST(Seeds, ExistingNamesAreNeverReplaced) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  write_file(dir / "category_cache.json", R"({"vendors": {"learned": {}}})");
  write_file(dir / "categories.json", "");  // empty or broken still counts as present
  write_missing_seeds(dir);
  // The second call sees every name present, so it must change nothing, not even the portals file
  // written by the first call.
  write_missing_seeds(dir);
  EXPECT_EQ(read_file(dir / "category_cache.json"), R"({"vendors": {"learned": {}}})");
  EXPECT_EQ(read_file(dir / "categories.json"), "");
  EXPECT_EQ(fs::file_size(dir / "portals.json"), 715u);
}

TEST(Seeds, FolderCountsAsPresentAndDanglingLinkIsReplacedNotFollowed) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  // A directory under a seed's name counts as present, while a symlink whose target does not exist
  // counts as missing.
  fs::create_directories(dir / "categories.json");
  fs::create_symlink(dir / "elsewhere.json", dir / "portals.json");
  EXPECT_EQ(write_default_if_missing(dir, "categories.json", "x"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(dir / "categories.json"));
  EXPECT_EQ(write_default_if_missing(dir, "portals.json", "linked"), std::nullopt);
  // The link's target was never created, so the seed replaced the link itself rather than writing
  // through it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "elsewhere.json")));
  EXPECT_FALSE(fs::is_symlink(dir / "portals.json"));
  EXPECT_EQ(read_file(dir / "portals.json"), "linked");
}

TEST(Seeds, FirstFailureStopsTheSequence) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  // No room for the taxonomy (2,552 bytes), the first seed.
  const int status = run_cut_short(Cut::disk_full, 1024, [&] {
    try {
      write_missing_seeds(dir);
      return 0;
    } catch (const CommandError& e) {
      // The child's exit code tells the parent what happened: 3 for the expected EFBIG message, 4
      // for any other CommandError and 0 for no error at all.
      return std::string(e.what()) == "File too large (os error 27)" ? 3 : 4;
    }
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  // The taxonomy did not fit, so neither a partial file nor a temporary file may remain.
  EXPECT_TRUE(fs::is_empty(dir));

  // A missing parent folder comes back as a message, and the writer does not create that folder.
  EXPECT_EQ(write_default_if_missing(dir / "absent", "portals.json", "x"),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(Seeds, SeedCutShortIsWrittenWholeNextTime) {
  // Under crash the child is expected to die from SIGXFSZ mid-write; under disk_full the write is
  // expected to fail and be reported as EFBIG.
  for (Cut cut : {Cut::crash, Cut::disk_full}) {
    const dkt::test::TempDir tmp;
    const fs::path dir = tmp.path();
    // Room for the taxonomy (2,552 bytes) but not the vendor cache (19,478).
    int status = run_cut_short(cut, 8192, [&] {
      try {
        write_missing_seeds(dir);
        return 0;
      } catch (const CommandError& e) {
        return std::string(e.what()) == "File too large (os error 27)" ? 3 : 4;
      }
    });
    if (cut == Cut::crash) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
      // Cleanup of the temporary file is checked only after a reported failure; after a crash the
      // rerun below must still produce the whole cache.
      EXPECT_FALSE(fs::exists(dir / "category_cache.json.tmp"));
    }
    EXPECT_EQ(fs::file_size(dir / "categories.json"), 2552u);
    EXPECT_FALSE(fs::exists(dir / "category_cache.json"));
    // The cap is 8192 bytes; after the 2,552-byte taxonomy, 5,640 bytes remain, enough for the
    // 715-byte portals file, so its absence shows the sequence stopped and did not skip ahead.
    EXPECT_FALSE(fs::exists(dir / "portals.json"));

    write_missing_seeds(dir);
    EXPECT_EQ(read_file(dir / "category_cache.json"),
              read_file(fs::path(DKT_SOURCE_DIR) / "seed" / "category_cache.json"));
    EXPECT_EQ(fs::file_size(dir / "portals.json"), 715u);
  }
}

TEST(Seeds, OnlyTheMissingOneIsWritten) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  write_file(dir / "categories.json", "mine");
  write_file(dir / "category_cache.json", "mine too");
  // The two present files are left as they are, even though their contents are not valid JSON.
  write_missing_seeds(dir);
  EXPECT_EQ(read_file(dir / "categories.json"), "mine");
  EXPECT_EQ(read_file(dir / "category_cache.json"), "mine too");
  EXPECT_EQ(fs::file_size(dir / "portals.json"), 715u);
}

}  // namespace
}  // namespace dkt::desktop
