#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "processing/durable_files.hpp"
#include "processing/temp_names.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `text` as the replacement of `target` and publishes it, as every document writer does.
Replacements::Outcome replace_with(const fs::path& target, const std::string& text,
                                   bool keep_unchanged = true) {
  fs::path tmp;
  const int fd = create_replacement_beside(target, tmp);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  Replacements batch(keep_unchanged);
  batch.add(fd, tmp, target);
  return batch.publish().front();
}

size_t entries_in(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// A document written again as it stands keeps its file (and its inode), so that a run that
// changes nothing waits on no disk; anything that differs, or is no plain file of its own, is
// replaced as ever.
TEST(UnchangedDocuments, AreLeftAsTheyAreAndEverythingElseIsReplaced) {
  const std::string doc = "{\n  \"months\": [0]\n}";
  struct Case {
    const char* name;
    std::string written;
    void (*prepare)(const fs::path& target, const fs::path& folder);
    bool kept;
  } cases[] = {
      {"the same bytes", doc, [](const fs::path&, const fs::path&) {}, true},
      {"other bytes of the same length", "{\n  \"months\": [1]\n}",
       [](const fs::path&, const fs::path&) {}, false},
      {"a longer text", doc + "\n", [](const fs::path&, const fs::path&) {}, false},
      {"a second name of the file", doc,
       [](const fs::path& target, const fs::path& folder) {
         fs::create_hard_link(target, folder / "backup.json");
       },
       false},
      {"a set-group-ID bit, which a data file does not keep", doc,
       [](const fs::path& target, const fs::path&) { fs::permissions(target, fs::perms(02640)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir / "dashboard_data.json";
    std::ofstream(target) << doc;
    c.prepare(target, dir.path());
    const size_t entries = entries_in(dir.path());
    const ino_t before = status_of(target).st_ino;
    EXPECT_EQ(replace_with(target, c.written).failed, Replacements::Step::done);
    EXPECT_EQ(status_of(target).st_ino == before, c.kept);
    EXPECT_EQ(read_all(target), c.written);
    EXPECT_EQ(entries_in(dir.path()), entries) << "a temporary file was left";
  }
}

TEST(UnchangedDocuments, ALinkUnderTheNameIsReplacedAndADownloadAlwaysPublished) {
  test::TempDir dir;
  const std::string doc = "{}";
  const fs::path users = dir / "users.json";
  std::ofstream(users) << doc;
  const fs::path target = dir / "category_cache.json";
  fs::create_symlink(users, target);
  EXPECT_EQ(replace_with(target, doc).failed, Replacements::Step::done);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(read_all(users), doc);

  const ino_t before = status_of(target).st_ino;
  EXPECT_EQ(replace_with(target, doc, false).failed, Replacements::Step::done);
  EXPECT_NE(status_of(target).st_ino, before);
}

}  // namespace
}  // namespace dkt
