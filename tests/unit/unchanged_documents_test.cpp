#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "processing/errors.hpp"
#include "processing/storage/durable_files.hpp"
#include "processing/storage/temp_names.hpp"
#include "processing/storage/text_files.hpp"
#include "support/run_program.hpp"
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

// A document of some megabytes, larger than a writer's buffer, a line per transaction.
std::string long_document() {
  std::string text = "{\n  \"transactions\": [";
  for (int i = 0; i < 40000; ++i)
    text += "\n    {\"id\": \"tx-" + std::to_string(i) + "\", \"amount\": -" +
            std::to_string(i % 997) + ".25, \"vendor\": \"CORNER STORE\"},";
  return text + "\n    {}\n  ]\n}";
}

// Through the writer the processing programs use, in pieces that fall anywhere in its buffer.
void write_through_writer(const fs::path& target, const std::string& text) {
  AtomicTextFile file(target);
  for (size_t at = 0; at < text.size(); at += 100003) file.write(text.substr(at, 100003));
  file.commit();
}

// A writer holds its text back while it matches the document it replaces: wherever the first
// difference lies, the document published is the whole new text, and a text the document holds
// already leaves the document as it is.
TEST(UnchangedDocuments, AWriterPublishesTheWholeTextWhereverItFirstDiffers) {
  const std::string stored = long_document();
  const size_t middle = stored.size() / 2 + 7;
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  } cases[] = {
      {"the same text", stored, true},
      {"a difference in the first line", "[" + stored.substr(1), false},
      {"a difference past the middle", stored.substr(0, middle) + "X" + stored.substr(middle + 1),
       false},
      {"a difference in the last byte", stored.substr(0, stored.size() - 1) + "]", false},
      {"the text cut short", stored.substr(0, middle), false},
      {"more text after it", stored + "\n", false},
      {"no text at all", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir / "2025-04.json";
    test::write_file(target, stored);
    const ino_t before = status_of(target).st_ino;
    write_through_writer(target, c.text);
    EXPECT_EQ(status_of(target).st_ino == before, c.kept);
    EXPECT_TRUE(read_all(target) == c.text);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left";
  }
}

// Under a file-size limit far below the text, a writer that wrote what the document holds
// already would fail: the text the document holds is not written at all, any other is, and
// the limit then stops it with the old document kept whole.
TEST(UnchangedDocuments, ATextTheDocumentHoldsIsNotWrittenAgain) {
  const std::string stored = long_document();
  test::TempDir dir;
  const fs::path target = dir / "dashboard_data.json";
  test::write_file(target, stored);
  const ino_t before = status_of(target).st_ino;
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string unchanged_error, changed_error;
  try {
    write_through_writer(target, stored);
  } catch (const std::exception& e) {
    unchanged_error = e.what();
  }
  try {
    write_through_writer(target, stored.substr(0, stored.size() - 1) + "]");
  } catch (const OSError& e) {
    changed_error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(unchanged_error, "");
  EXPECT_NE(changed_error.find("[Errno 27] File too large: "), std::string::npos) << changed_error;
  EXPECT_EQ(status_of(target).st_ino, before);
  EXPECT_TRUE(read_all(target) == stored);
  EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left";
}

// The same statements imported again change nothing on the disk; a statement that adds to one
// month replaces that month and the bundle only, and the folder then holds what one import of
// both statements gives.
TEST(UnchangedDocuments, AnImportAgainKeepsEveryDocumentAndALaterOneGivesTheSameMonths) {
  const std::string header = "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n";
  test::TempDir dir;
  test::write_file(dir / "first/s.csv", header +
                                            "03/03/2025,03/03/2025,CORNER STORE,Shopping,Sale,"
                                            "-3.00,\n04/03/2025,04/03/2025,BIG SHOP,Shopping,"
                                            "Sale,-9.00,\n");
  test::write_file(dir / "second/t.csv",
                   header + "04/09/2025,04/09/2025,TIM HORTONS,Food,Sale,-2.50,\n");
  fs::create_directories(dir / "both");
  fs::copy_file(dir / "first/s.csv", dir / "both/s.csv");
  fs::copy_file(dir / "second/t.csv", dir / "both/t.csv");
  auto import = [&dir](const fs::path& data, const std::string& folder) {
    const auto run =
        test::run_program({test::bin("dkt-process_month"), "--input-dir", (dir / folder).string()},
                          {{"DKT_DATA_DIR", data.string()}, {"ANTHROPIC_API_KEY", ""}});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_NE(test::last_line(run.out).find("\"ok\": true"), std::string::npos) << run.out;
  };
  const std::vector<std::string> documents = {"processed/2025-03.json", "processed/2025-04.json",
                                              "dashboard_data.json", "category_cache.json"};
  auto inodes = [&documents](const fs::path& data) {
    std::map<std::string, ino_t> found;
    for (const auto& name : documents) found[name] = status_of(data / name).st_ino;
    return found;
  };
  const fs::path data = dir / "data";
  test::seed_data_folder(data);
  import(data, "first");
  const auto first = inodes(data);
  std::map<std::string, std::string> bytes;
  for (const auto& name : documents) bytes[name] = read_all(data / name);
  import(data, "first");
  EXPECT_EQ(inodes(data), first);
  for (const auto& name : documents) EXPECT_EQ(read_all(data / name), bytes[name]) << name;

  import(data, "second");
  const auto second = inodes(data);
  EXPECT_EQ(second.at("processed/2025-03.json"), first.at("processed/2025-03.json"));
  EXPECT_NE(second.at("processed/2025-04.json"), first.at("processed/2025-04.json"));
  EXPECT_NE(second.at("dashboard_data.json"), first.at("dashboard_data.json"));

  const fs::path at_once = dir / "at-once";
  test::seed_data_folder(at_once);
  import(at_once, "both");
  for (const auto& name : {"processed/2025-03.json", "processed/2025-04.json"}) {
    auto without_files = [](const fs::path& file) {
      nlohmann::json doc = nlohmann::json::parse(read_all(file));
      doc.erase("files_seen");
      return doc;
    };
    EXPECT_EQ(without_files(data / name), without_files(at_once / name)) << name;
  }
  EXPECT_EQ(entries_in(data / "processed"), 2u) << "a temporary file was left";
}

}  // namespace
}  // namespace dkt
