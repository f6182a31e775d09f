// A link put under a stored name in the data folder is replaced or passed by the desktop
// program's writers, never written through: nothing outside the folder changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop_test_support.hpp"
#include "src/connectors/raw_files.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

// Fixture: a seeded data folder with two months, made the desk's folder. The user directory beside
// it stands for files outside the folder.
class DesktopLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    dkt::test::seed_data_folder(data);
    write_file(data / "processed/2024-01.json", R"({"month": "2024-01"})");
    write_file(data / "processed/2024-02.json", R"({"month": "2024-02"})");
    desk.use_data_folder(data);
  }

  // The user's file is as it was and nothing was made where a dangling link points.
  void expect_outside_untouched() const {
    EXPECT_EQ(read_file(user / "budget.csv"), budget);
    // symlink_status sees even a dangling link, so this fails if anything was made at the dangling
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(user / "nothing-here")));
    // The user directory must hold only budget.csv.
    EXPECT_EQ(std::distance(fs::directory_iterator(user), {}), 1);
  }

  // The name now holds a file of the folder's own whose text starts so.
  static void expect_own_file(const fs::path& path, const std::string& start) {
    // symlink_status does not follow links, so a link still under the name fails here; rfind from
    // position 0 checks the start of the text.
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular) << path;
    EXPECT_EQ(read_file(path).rfind(start, 0), 0u) << path << ": " << read_file(path);
  }

  Desk desk;
  const fs::path data = desk.dir / "data";
  const fs::path user = desk.dir / "user";
  const std::string budget = "rent,1200\nfood,400\n";
};

TEST_F(DesktopLinks, NoWriterWritesThroughALinkInTheDataFolder) {
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const fs::path bundle = data / "dashboard_data.json";
  const fs::path raw = data / "raw/2025-01";
  // Each case plants a link where a writer will write, runs the writer, and checks that the name
  // now holds a regular file of the folder's own.
  const std::vector<Case> cases = {
      {"the bundle, rebuilt over a link to a file of the user's",
       [&] {
         fs::create_symlink(user / "budget.csv", bundle);
         EXPECT_TRUE(desk.value("rebuild_bundle").is_null());
         expect_own_file(bundle, R"({"categories":)");
       }},
      {"the bundle, rebuilt over a link to nothing",
       [&] {
         fs::create_symlink(user / "nothing-here", bundle);
         EXPECT_TRUE(desk.value("rebuild_bundle").is_null());
         expect_own_file(bundle, R"({"categories":)");
       }},
      {"the bundle, after a month is deleted",
       [&] {
         fs::create_symlink(user / "budget.csv", bundle);
         EXPECT_TRUE(desk.value("delete_month", R"({"month": "2024-01"})").is_null());
         expect_own_file(bundle, R"({"categories":)");
         EXPECT_EQ(nlohmann::json::parse(read_file(bundle))["months"].size(), 1u);
       }},
      {"a seed under a link to nothing",
       [&] {
         // portals.json becomes a dangling link. Setting the folder again reseeds it, and the new
         // file must start with the whole seed file's text.
         fs::remove(data / "portals.json");
         fs::create_symlink(user / "nothing-here", data / "portals.json");
         desk.value("set_data_folder", nlohmann::json{{"folder", data}}.dump());
         expect_own_file(data / "portals.json",
                         read_file(fs::path(DKT_SOURCE_DIR) / "seed" / "portals.json"));
       }},
      {"raw downloads beside links under their names",
       [&] {
         fs::create_directories(raw);
         fs::create_symlink(user / "nothing-here", raw / "simplefin_x_stamp.json");
         fs::create_symlink(user / "budget.csv", raw / "simplefin_x_stamp-2.json");
         // The base name and -2 are both taken by links, dangling or not, so the writer picks -3
         // and leaves both links in place.
         const fs::path written =
             write_raw_file(data, "2025-01", "simplefin_x_stamp", ".json", Value::object());
         EXPECT_EQ(written, raw / "simplefin_x_stamp-3.json");
         expect_own_file(written, "{}");
         EXPECT_TRUE(fs::is_symlink(raw / "simplefin_x_stamp.json"));
         EXPECT_TRUE(fs::is_symlink(raw / "simplefin_x_stamp-2.json"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The user directory, the bundle and the raw downloads are reset around each case, so every
    // case starts from the same state.
    fs::remove_all(user);
    write_file(user / "budget.csv", budget);
    c.run();
    expect_outside_untouched();
    fs::remove(bundle);
    fs::remove_all(data / "raw");
  }
}

// The folder itself may be a link: the writers work inside the folder it names.
TEST_F(DesktopLinks, ADataFolderThatIsALinkIsWrittenInside) {
  const fs::path linked = desk.dir / "linked-data";
  fs::create_directory_symlink(data, linked);
  // portals.json is removed so that setting the folder through the link must reseed it. The new
  // file has to appear in the real folder, and the link must stay a link.
  fs::remove(data / "portals.json");
  desk.value("set_data_folder", nlohmann::json{{"folder", linked}}.dump());
  EXPECT_TRUE(desk.value("rebuild_bundle").is_null());
  expect_own_file(data / "portals.json", R"({)");
  expect_own_file(data / "dashboard_data.json", R"({"categories":)");
  EXPECT_TRUE(fs::is_symlink(linked));
}

}  // namespace
}  // namespace dkt::desktop
