/*
 * Tests the startup_check and set_data_folder commands on temporary folders, through the Desk
 * helper's value and error calls. expect_prepared defines a prepared folder: it has raw and
 * processed subfolders and the three seed files at their fixed sizes. startup_check prepares a
 * default folder under XDG_DATA_HOME when none is named. In a named folder that exists it adds
 * only the seed files that are missing. A named folder that is missing is refused unless
 * make_missing is true. One test builds the command context by hand so that saving config.json
 * fails.
 */
#include "desktop_test_support.hpp"
#include "src/config/config_file.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

void expect_prepared(const fs::path& folder) {
  EXPECT_TRUE(fs::is_directory(folder / "raw")) << folder;
  EXPECT_TRUE(fs::is_directory(folder / "processed")) << folder;
  // Byte sizes tell the app's seed files apart from any file a test wrote in their place.
  EXPECT_EQ(fs::file_size(folder / "categories.json"), 2552u);
  EXPECT_EQ(fs::file_size(folder / "category_cache.json"), 19478u);
  EXPECT_EQ(fs::file_size(folder / "portals.json"), 715u);
}

TEST(StartupCheck, WithoutFolderPreparesDataInTheApplicationDataDirectory) {
  Desk desk;
  // Points the application data directory at the test's own folder, so the default folder is made
  // below it.
  ScopedEnv xdg("XDG_DATA_HOME", (desk.dir / "xdg").string());
  EXPECT_TRUE(desk.value("startup_check").is_null());
  const fs::path folder = desk.dir / "xdg" / "com.orvandel.ducatly" / "data";
  expect_prepared(folder);
  // The saved config names the new folder, marks the first run done and the tour not seen, and
  // leaves both plaid fields null.
  EXPECT_EQ(read_file(desk.config.path),
            "{\n  \"data_folder\": " + nlohmann::json(folder.string()).dump() +
                ",\n  \"first_run_done\": true,\n  \"tour_seen\": false,\n"
                "  \"plaid_client_id\": null,\n  \"plaid_env\": null\n}");
  EXPECT_EQ(desk.value("is_first_run"), false);
}

TEST(StartupCheck, ExistingFolderGetsOnlyTheSeedFilesItLacks) {
  Desk desk;
  // What a sync into a folder that was gone left: the lock and a raw file.
  const fs::path folder = desk.dir / "mine";
  write_file(folder / ".dkt-lock", "");
  write_file(folder / "raw" / "2025-01" / "simplefin_x.json", "{}");
  write_file(folder / "category_cache.json", "learned");
  desk.use_data_folder(folder);
  // The folder keeps its own category_cache.json and raw file. Only the missing seed files are
  // added, processed is not made, and the config is neither marked done nor written.
  EXPECT_TRUE(desk.value("startup_check").is_null());
  EXPECT_EQ(fs::file_size(folder / "categories.json"), 2552u);
  EXPECT_EQ(fs::file_size(folder / "portals.json"), 715u);
  EXPECT_EQ(read_file(folder / "category_cache.json"), "learned");
  EXPECT_EQ(read_file(folder / "raw" / "2025-01" / "simplefin_x.json"), "{}");
  EXPECT_FALSE(fs::exists(folder / "processed"));
  EXPECT_FALSE(config_snapshot(desk.config).first_run_done);
  EXPECT_FALSE(fs::exists(desk.config.path));

  // A whole folder is left as it is.
  write_file(folder / "portals.json", "mine");
  EXPECT_TRUE(desk.value("startup_check").is_null());
  EXPECT_EQ(read_file(folder / "portals.json"), "mine");
}

TEST(StartupCheck, NamedFolderThatIsMissingIsMadeOnlyWhenAsked) {
  // The parent is there: a mount point whose drive is away looks just like a folder that was
  // deleted, or one newly named in the settings.
  for (const std::string name : {"mnt/data", "mnt/data/"}) {
    SCOPED_TRACE(name);
    Desk desk;
    const fs::path folder = desk.dir / name;
    fs::create_directories(desk.dir / "mnt");
    desk.use_data_folder(folder);
    // make_missing absent, false or null all refuse. The parent stays empty and no config file is
    // written.
    for (const char* args : {"{}", R"({"make_missing": false})", R"({"make_missing": null})"}) {
      EXPECT_EQ(desk.error("startup_check", args), missing_folder_message(folder)) << args;
    }
    EXPECT_TRUE(fs::is_empty(desk.dir / "mnt"));
    EXPECT_EQ(config_snapshot(desk.config), (AppConfig{folder, false, false, {}, {}}));
    EXPECT_FALSE(fs::exists(desk.config.path));

    // With make_missing true the folder is made and seeded, and the config is saved with
    // first_run_done set.
    EXPECT_TRUE(desk.value("startup_check", R"({"make_missing": true})").is_null());
    expect_prepared(folder);
    EXPECT_EQ(config_snapshot(desk.config), (AppConfig{folder, true, false, {}, {}}));
    EXPECT_EQ(read_config_file(desk.config.path).data_folder, folder);
    // Made, it is the folder every later start finds.
    EXPECT_TRUE(desk.value("startup_check").is_null());
  }

  // Asked, a folder is made with the parents it lacks, as a newly named one needs.
  Desk deep;
  const fs::path folder = deep.dir / "new" / "books";
  deep.use_data_folder(folder);
  EXPECT_TRUE(deep.value("startup_check", R"({"make_missing": true})").is_null());
  expect_prepared(folder);

  // A dangling link names no folder either; a NUL cuts the name short, so it is never made.
  Desk linked;
  // The link points at a path that does not exist, so it names no folder, and it is refused with
  // make_missing unset.
  fs::create_directory_symlink(linked.dir / "gone", linked.dir / "link");
  linked.use_data_folder(linked.dir / "link");
  EXPECT_EQ(linked.error("startup_check"), missing_folder_message(linked.dir / "link"));
  EXPECT_FALSE(fs::exists(linked.dir / "gone"));
  const fs::path cut = linked.dir.string() + std::string(1, '\0') + "/evil";
  linked.use_data_folder(cut);
  // Even with make_missing true the cut name is refused, and the message shows the full name, NUL
  // included.
  EXPECT_EQ(linked.error("startup_check", R"({"make_missing": true})"),
            missing_folder_message(cut));
}

TEST(StartupCheck, AFileWhereTheFolderIsNamedIsRefused) {
  Desk desk;
  write_file(desk.dir / "plain", "x");
  desk.use_data_folder(desk.dir / "plain");
  for (const char* args : {"{}", R"({"make_missing": true})"}) {
    // The error is the system's not-a-directory text. A file at the path is refused whether or not
    // make_missing is set, and is left unchanged.
    EXPECT_EQ(desk.error("startup_check", args), "Not a directory (os error 20)") << args;
  }
  EXPECT_FALSE(config_snapshot(desk.config).first_run_done);
  EXPECT_EQ(read_file(desk.dir / "plain"), "x");
}

TEST(StartupCheck, AFolderOnADriveThatIsNotMountedFailsTheBootAndIsNotMade) {
  Desk desk;
  // The drive's mount point went with it.
  const fs::path folder = desk.dir / "media" / "usb-drive" / "Ducatly";
  fs::create_directories(desk.dir / "media");
  desk.use_data_folder(folder);
  // The config on disk must stay byte for byte as saved, through both the refusal and the later
  // success.
  write_file(desk.config.path, "as saved");
  EXPECT_EQ(desk.error("startup_check"), missing_folder_message(folder));
  EXPECT_FALSE(fs::exists(desk.dir / "media" / "usb-drive"));
  EXPECT_EQ(config_snapshot(desk.config), (AppConfig{folder, false, false, {}, {}}));
  EXPECT_EQ(read_file(desk.config.path), "as saved");

  // Mounted again, with the folder on it.
  dkt::test::seed_data_folder(folder);
  EXPECT_TRUE(desk.value("startup_check").is_null());
  EXPECT_EQ(read_file(desk.config.path), "as saved");
}

TEST(StartupCheck, SaveFailureIsTheErrorButMemoryKeepsTheFolder) {
  RecordingEventSink events;
  AppHandle app{events};
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  // The config path lies in a directory that does not exist, so saving it must fail.
  ConfigState config(dir / "no-such-dir" / "config.json", AppConfig{});
  SidecarPaths paths;
  CommandContext context{app, &config, &paths};
  ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  auto reply = dispatch_command("startup_check", "{}", context);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "write config.json");
  // The reply carries the write error, while the in-memory config already has first_run_done set.
  EXPECT_TRUE(config_snapshot(config).first_run_done);
}

TEST(SetDataFolder, RefusesWhatIsNoFolderAndKeepsSeeds) {
  Desk desk;
  // A missing absolute path and a relative one both give "not a directory:" followed by the path
  // as sent.
  for (std::string folder : {(desk.dir / "missing").string(), std::string("relative/missing")}) {
    nlohmann::json args = {{"folder", folder}};
    EXPECT_EQ(desk.error("set_data_folder", args.dump()), "not a directory: " + folder);
  }
  // A NUL would cut the name short at the system call, naming the parent instead.
  EXPECT_EQ(desk.error("set_data_folder", R"({"folder": "/tmp\u0000/evil"})"),
            std::string("not a directory: /tmp") + '\0' + "/evil");
  // Refusals change neither the config in memory nor the file on disk.
  EXPECT_EQ(config_snapshot(desk.config), AppConfig{});
  EXPECT_FALSE(fs::exists(desk.config.path));

  const fs::path folder = desk.dir / "picked";
  write_file(folder / "category_cache.json", "learned");
  nlohmann::json args = {{"folder", folder.string()}};
  // The reply is the saved config as JSON.
  EXPECT_EQ(desk.value("set_data_folder", args.dump()),
            nlohmann::json({{"data_folder", folder.string()},
                            {"first_run_done", true},
                            {"tour_seen", false},
                            {"plaid_client_id", nullptr},
                            {"plaid_env", nullptr}}));
  // Picking a folder seeds what it lacks and leaves its own category_cache.json alone.
  EXPECT_EQ(read_file(folder / "category_cache.json"), "learned");
  EXPECT_EQ(fs::file_size(folder / "portals.json"), 715u);
  EXPECT_TRUE(fs::is_directory(folder / "raw"));
  EXPECT_EQ(read_config_file(desk.config.path).data_folder, folder);
}

TEST(SetDataFolder, RelativePathIsStoredAsSent) {
  Desk desk;
  const fs::path old = fs::current_path();
  // The relative path resolves against the working directory. That directory is moved to the test
  // folder for the call and restored right after, so later tests see the old one.
  fs::current_path(desk.dir);
  fs::create_directories("rel");
  const auto reply = desk.value("set_data_folder", R"({"folder": "rel"})");
  fs::current_path(old);
  EXPECT_EQ(reply["data_folder"], "rel");
  // The config file keeps "rel" as sent, not an absolute path.
  EXPECT_NE(read_file(desk.config.path).find("\"data_folder\": \"rel\","), std::string::npos);
  EXPECT_TRUE(fs::exists(desk.dir / "rel" / "portals.json"));
}

TEST(LocalDataCommands, ConstantsAndNoOps) {
  Desk desk;
  // The raw reply of app_version is a JSON string, and detect_existing_data_folder replies null.
  EXPECT_EQ(desk.call("app_version").value_json, "\"0.1.7\"");
  EXPECT_TRUE(desk.value("detect_existing_data_folder").is_null());
}

}  // namespace
}  // namespace dkt::desktop
