// Every program answers --help with its usage and changes nothing: each runs in an empty
// folder that is also its home, data and temporary folder, without a display or session bus.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;

TEST(ProgramHelp, EveryProgramPrintsItsUsageAndWritesNothing) {
  for (const char* program :
       {"dkt-process_month", "dkt-edits", "dkt-invoke", "ducatly-desktop", "dkt-gen-statements",
        "dkt-gen-edits-data", "loaders_bench", "dkt-asset-build", "dkt-make-icon"}) {
    SCOPED_TRACE(program);
    test::TempDir dir;
    const std::string here = dir.path().string();
    const auto r = test::run_program(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" --help", test::bin(program), here},
        {{"HOME", here},
         {"DKT_DATA_DIR", here},
         {"XDG_CONFIG_HOME", here},
         {"XDG_DATA_HOME", here},
         {"XDG_CACHE_HOME", here},
         {"TMPDIR", here},
         {"DISPLAY", ""},
         {"WAYLAND_DISPLAY", ""},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + here + "/no-bus"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: ")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace dkt
