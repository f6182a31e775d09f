/*
 * Tests build_dashboard_bundle, which gathers categories.json and the month files under processed
 * into dashboard_data.json. rebuild turns a CommandError into its message and success into an
 * empty string, so each test checks the outcome and then the file left on disk. The cases cover an
 * empty folder, which file names count as months and in what order, reads that fail, and a write
 * cut short by a file-size limit in a forked child.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop_test_support.hpp"
#include "src/bundle/bundle_builder.hpp"
#include "src/commands/reply.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

// The message names the step that failed, such as "read month json" or "write bundle".
std::string rebuild(const fs::path& folder) {
  try {
    build_dashboard_bundle(folder);
    return "";
  } catch (const CommandError& e) {
    return e.what();
  }
}

TEST(BundleBuilder, EmptyFolderGivesEmptyBundle) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  EXPECT_EQ(rebuild(dir), "");
  // With neither categories.json nor processed there, categories becomes an empty object and
  // months an empty array.
  EXPECT_EQ(read_file(dir / "dashboard_data.json"), R"({"categories":{},"months":[]})");
}

TEST(BundleBuilder, MonthsInNameOrderSortedCompactAndTolerant) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  write_file(dir / "categories.json", R"(["a list", {"z": 1, "a": 2}])");
  write_file(dir / "processed" / "2024-02.json",
             R"({"month": "2024-02", "summary": {"z": 1.0, "b": [{"y": 2, "x": 0.1}]}})");
  write_file(dir / "processed" / "2023-11.json", "{not json");
  write_file(dir / "processed" / "notes.json", R"({"k": "v"})");
  write_file(dir / "processed" / "2024-03.json.tmp", R"({"tmp": true})");
  write_file(dir / "processed" / "2024-04.JSON", R"({"caps": true})");
  write_file(dir / "processed" / ".json", R"({"dot": true})");
  write_file(dir / "processed" / "README", "x");
  EXPECT_EQ(rebuild(dir), "");
  // Months follow file-name order: 2023-11, 2024-02, then notes. The file that is not JSON becomes
  // {}, object keys come out sorted, and 1.0 keeps its written form. The .tmp, upper-case .JSON,
  // bare .json and README files are left out.
  EXPECT_EQ(read_file(dir / "dashboard_data.json"),
            R"({"categories":["a list",{"a":2,"z":1}],"months":[{},)"
            R"({"month":"2024-02","summary":{"b":[{"x":0.1,"y":2}],"z":1.0}},{"k":"v"}]})");
}

TEST(BundleBuilder, ExtensionRule) {
  struct Case {
    const char* name;
    bool json;
  };
  // Only a lower-case ".json" extension counts. Under path rules ".json" alone is a name with no
  // extension, while "..json" has stem "." and extension ".json".
  for (const Case& c : {Case{"2024-01.json", true}, Case{"x.y.json", true}, Case{"..json", true},
                        Case{".json", false}, Case{"json", false}, Case{"a.JSON", false},
                        Case{"a.json.tmp", false}, Case{"a.jsonx", false}, Case{"a.", false}}) {
    EXPECT_EQ(is_json_path(fs::path("/d") / c.name), c.json) << c.name;
  }
}

TEST(BundleBuilder, ReadFailuresLeaveTheOldBundle) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    const char* message;
  };
  // Each case makes one input unreadable. The rebuild must fail with the message of that read, and
  // the bundle written before must still read "old bundle".
  const std::vector<Case> cases = {
      {"month not UTF-8",
       [](const fs::path& d) { write_file(d / "processed" / "a.json", "\"\xff\""); },
       "read month json"},
      {"folder named like a month",
       [](const fs::path& d) { fs::create_directories(d / "processed" / "2024-01.json"); },
       "read month json"},
      {"categories is a folder",
       [](const fs::path& d) { fs::create_directories(d / "categories.json"); },
       "read categories.json"},
      {"processed is a file", [](const fs::path& d) { write_file(d / "processed", "x"); },
       "read processed dir"},
  };
  for (const auto& c : cases) {
    const dkt::test::TempDir tmp;
    const fs::path dir = tmp.path();
    write_file(dir / "dashboard_data.json", "old bundle");
    c.arrange(dir);
    EXPECT_EQ(rebuild(dir), c.message) << c.what;
    EXPECT_EQ(read_file(dir / "dashboard_data.json"), "old bundle") << c.what;
  }
}

// A write that runs out of room (here: a file-size limit in a child process) must not leave a
// truncated bundle behind.
TEST(BundleBuilder, FailedWriteKeepsTheOldBundleWhole) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string old_bundle = R"({"categories":{},"months":[]})";
  write_file(dir / "dashboard_data.json", old_bundle);
  write_file(dir / "processed" / "2024-01.json",
             "{\"notes\": \"" + std::string(64 * 1024, 'n') + "\"}");
  // The limit is set in a forked child so that it does not cap the test process itself.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is far below the 64 KiB month file, so writing the new bundle must fail.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(rebuild(dir) == "write bundle" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(dir / "dashboard_data.json"), old_bundle);
  // No temporary file may be left beside the bundle either.
  EXPECT_FALSE(fs::exists(dir / "dashboard_data.json.tmp"));
}

}  // namespace
}  // namespace dkt::desktop
