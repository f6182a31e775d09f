// The data folder's lock and the temporary files beside replaced documents.
#include "processing/folder_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "processing/errors.hpp"
#include "processing/temp_names.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

using namespace std::chrono_literals;

TEST(TempNames, EachCallMakesAFileOfItsOwnBesideTheTarget) {
  test::TempDir dir;
  const fs::path target = dir / "2025-04.json";
  std::set<fs::path> names;
  for (int i = 0; i < 20; ++i) {
    fs::path tmp;
    const int fd = create_temp_beside(target, tmp);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(tmp.parent_path(), dir.path());
    EXPECT_TRUE(is_temp_leftover(tmp.filename().string())) << tmp;
    names.insert(tmp);
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_FALSE(fs::exists(target));
}

TEST(TempNames, LeftoversAreTheTemporaryFormsOfJsonDocumentsOnly) {
  struct Case {
    const char* name;
    bool leftover;
  };
  for (const Case& c : {Case{"2025-04.json.Ab3dE9.tmp", true}, Case{"2025-04.json.tmp", true},
                        Case{"aggregators.json.zzzzzz.tmp", true}, Case{"2025-04.json", false},
                        Case{"statement.csv.Ab3dE9.tmp", false}, Case{"notes.tmp", false},
                        Case{".json.tmp", false}, Case{"a.json.Ab3dE.tmp", false},
                        Case{"a.json.Ab-dE9.tmp", false}, Case{"a.json.Ab3dE9.tmpx", false}}) {
    EXPECT_EQ(is_temp_leftover(c.name), c.leftover) << c.name;
  }
}

TEST(FolderLock, ASecondWriterWaitsThenGivesUpNamingTheHolder) {
  test::TempDir dir;
  FolderLock held(dir.path(), "dkt-process_month");
  std::vector<std::string> heard;
  const auto start = std::chrono::steady_clock::now();
  try {
    FolderLock second(dir.path(), "dkt-edits", 1s,
                      [&](const std::string& message) { heard.push_back(message); });
    FAIL() << "the second lock was taken";
  } catch (const TimeoutError& e) {
    const std::string holder = "dkt-process_month (pid " + std::to_string(::getpid()) + ")";
    EXPECT_EQ(std::string(e.what()),
              "data folder is busy: " + holder + " is still changing it; gave up after 1 s");
    EXPECT_EQ(heard, std::vector<std::string>{"data folder is busy: " + holder +
                                              " is changing it; waiting up to 1 s"});
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST(FolderLock, AWaitingWriterGoesOnOnceTheHolderLetsGo) {
  test::TempDir dir;
  auto first = std::make_unique<FolderLock>(dir.path(), "dkt-process_month");
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    first.reset();
  });
  int told = 0;
  EXPECT_NO_THROW(FolderLock(dir.path(), "dkt-edits", 10s, [&](const std::string&) { ++told; }));
  release.join();
  EXPECT_EQ(told, 1);
  // The file names its holder only while it is held.
  EXPECT_EQ(test::read_file(dir / std::string(kLockFileName)), "");
}

TEST(FolderLock, TheHolderClearsWhatKilledWritesLeftAndNothingElse) {
  test::TempDir dir;
  const std::vector<std::string> left = {
      "dashboard_data.json.Ab3dE9.tmp", "processed/2025-04.json.tmp",
      "processed/2025-04.json.x1Y2z3.tmp", "raw/2025-04/plaid_i_20250401T000000Z.json.Qq9Qq9.tmp"};
  const std::vector<std::string> kept = {"processed/2025-04.json", "raw/2025-04/statement.csv",
                                         "raw/2025-04/notes.tmp", "in/other.json.Ab3dE9.tmp"};
  for (const auto& name : left) test::write_file(dir / name, "{");
  for (const auto& name : kept) test::write_file(dir / name, "{}");
  { FolderLock lock(dir.path(), "dkt-process_month"); }
  for (const auto& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(FolderLock, AFolderThatIsNotThereIsNeitherLockedNorMade) {
  test::TempDir dir;
  EXPECT_NO_THROW(FolderLock(dir / "missing", "dkt-edits", 0ms));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace dkt
