// Every program answers --help with its usage and changes nothing: each runs in an empty
// folder that is also its home, data and temporary folder, without a display or session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> empty_surroundings(const std::string& here) {
  return {{"HOME", here},
          {"DKT_DATA_DIR", here},
          {"XDG_CONFIG_HOME", here},
          {"XDG_DATA_HOME", here},
          {"XDG_CACHE_HOME", here},
          {"TMPDIR", here},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + here + "/no-bus"}};
}

TEST(ProgramHelp, EveryProgramPrintsItsUsageAndWritesNothing) {
  for (const char* program :
       {"dkt-process_month", "dkt-edits", "dkt-invoke", "ducatly-desktop", "dkt-gen-statements",
        "dkt-gen-edits-data", "loaders_bench", "dkt-asset-build", "dkt-make-icon"}) {
    SCOPED_TRACE(program);
    test::TempDir dir;
    const std::string here = dir.path().string();
    const auto r = test::run_program(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" --help", test::bin(program), here},
        empty_surroundings(here));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: ")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// The names in the checkout's top folder and in the scripts' folders: a build or a demo
// folder started by a script shows here.
std::set<std::string> checkout_entries() {
  const fs::path source(DKT_SOURCE_DIR);
  std::set<std::string> names;
  for (const char* folder : {".", "bench", "scripts"})
    for (const auto& e : fs::directory_iterator(source / folder))
      names.insert((fs::path(folder) / e.path().filename()).string());
  return names;
}

// The scripts under bench/ and scripts/, found rather than listed, so a new one is asked too.
std::vector<fs::path> scripts() {
  std::vector<fs::path> found;
  for (const char* folder : {"bench", "scripts"}) {
    for (const auto& e : fs::directory_iterator(fs::path(DKT_SOURCE_DIR) / folder)) {
      const std::string start = test::read_file(e.path()).substr(0, 2);
      if (start == "#!" || e.path().extension() == ".py") found.push_back(e.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Build and install tools stand in for the real ones on PATH: each leaves a mark and fails,
// so a script that goes on past its usage shows it without building anything.
TEST(ProgramHelp, EveryScriptPrintsItsUsageAndDoesNothing) {
  test::TempDir tools;
  const fs::path marks = tools / "called";
  for (const char* tool : {"cmake", "ctest", "ninja", "make", "g++", "clang++-14", "apt-get",
                           "dpkg-query", "npm", "sudo"}) {
    test::write_file(tools / tool,
                     "#!/bin/sh\necho \"$0 $*\" >>'" + marks.string() + "'\nexit 1\n");
    fs::permissions(tools / tool, fs::perms::owner_all);
  }
  const std::vector<fs::path> found = scripts();
  ASSERT_FALSE(found.empty());
  for (const fs::path& script : found) {
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(script.string() + " " + flag);
      test::TempDir dir;
      const std::string here = dir.path().string();
      auto env = empty_surroundings(here);
      env["PATH"] = tools.path().string() + ":" + std::getenv("PATH");
      const std::set<std::string> before = checkout_entries();
      std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                       here};
      if (script.extension() == ".py") argv.push_back("/usr/bin/python3");
      argv.push_back(script.string());
      argv.push_back(flag);
      const auto r = test::run_program(argv, env);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("usage: " + script.parent_path().filename().string() + "/" +
                                    script.filename().string()))
          << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(fs::is_empty(dir.path()));
      EXPECT_FALSE(fs::exists(marks)) << test::read_file(marks);
      fs::remove(marks);
      EXPECT_EQ(checkout_entries(), before);
    }
  }
}

}  // namespace
}  // namespace dkt
