/*
 * Tests for the settings file. They cover how an AppConfig is rendered to text, which texts parse
 * back, and what start-up reading does with missing, empty, partial or unreadable files.
 * ConfigState pairs a file path with the settings held in memory: change_config edits memory,
 * save_config writes it out, and config_snapshot reads memory back. A failed save keeps the edited
 * memory and the old file. Saves go through config.json.tmp, so a write cut short leaves the
 * previous file readable. The settings commands are then driven through Desk to check the
 * first-run, tour and wipe replies and the file they leave behind.
 */
#include "desktop_test_support.hpp"
#include "src/config/config_file.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

TEST(SettingsFile, LayoutIsFixedSevenLinesWithoutFinalNewline) {
  AppConfig prepared;
  prepared.data_folder = "/home/ana/Ducatly data/é";
  prepared.first_run_done = true;
  // Five keys in a fixed order, one per line with a two-space indent and no newline after the
  // closing brace; unset optionals are written as null and non-ASCII text stays raw instead of
  // being escaped.
  EXPECT_EQ(config_file_text(prepared),
            "{\n"
            "  \"data_folder\": \"/home/ana/Ducatly data/é\",\n"
            "  \"first_run_done\": true,\n"
            "  \"tour_seen\": false,\n"
            "  \"plaid_client_id\": null,\n"
            "  \"plaid_env\": null\n"
            "}");

  AppConfig plaid = prepared;
  plaid.tour_seen = true;
  plaid.plaid_client_id = "cid";
  plaid.plaid_env = "sandbox";
  EXPECT_EQ(config_file_text(plaid),
            "{\n  \"data_folder\": \"/home/ana/Ducatly data/é\",\n  \"first_run_done\": true,\n"
            "  \"tour_seen\": true,\n  \"plaid_client_id\": \"cid\",\n  \"plaid_env\": "
            "\"sandbox\"\n}");
}

TEST(SettingsFile, PathWithQuoteAndBackslashRoundTrips) {
  Desk desk;
  const fs::path odd = "/tmp/a \"quoted\" \\ back\\slash";
  desk.use_data_folder(odd);
  save_config(desk.config);
  const std::string text = read_file(desk.config.path);
  // Quote and backslash are escaped JSON-style in the file, and reading the file back gives the
  // exact path again.
  EXPECT_NE(text.find(R"("/tmp/a \"quoted\" \\ back\\slash")"), std::string::npos) << text;
  AppConfig back = read_config_file(desk.config.path);
  ASSERT_TRUE(back.data_folder);
  EXPECT_EQ(*back.data_folder, odd);
}

TEST(SettingsFile, UnusableTextGivesNothing) {
  const std::string flags = R"("first_run_done": true, "tour_seen": false)";
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  };
  // Usable text is exactly one object with both flags as booleans, and any other known key must be
  // a string or null. Unknown keys are ignored whatever their value. Repeated keys, trailing
  // non-space text, numbers beyond double range and nesting 600 deep each reject the whole text.
  const std::vector<Case> cases = {
      {"both flags only", "{" + flags + "}", true},
      {"unknown keys ignored", "{" + flags + R"(, "colour": [1, {"x": 2}])" + "}", true},
      {"nulls are absent", "{" + flags + R"(, "data_folder": null, "plaid_env": null})", true},
      {"white space after the object", "{" + flags + "}\n\n  ", true},
      {"empty", "", false},
      {"not JSON", "data_folder=/x", false},
      {"text after the object", "{" + flags + "} {}", false},
      {"an array", "[null, true, false, null, null]", false},
      {"tour_seen missing", R"({"first_run_done": true})", false},
      {"first_run_done missing", R"({"tour_seen": true})", false},
      {"flag as a string", R"({"first_run_done": "true", "tour_seen": false})", false},
      {"flag null", R"({"first_run_done": null, "tour_seen": false})", false},
      {"folder as a number", "{" + flags + R"(, "data_folder": 7})", false},
      {"plaid id as a list", "{" + flags + R"(, "plaid_client_id": ["a"]})", false},
      {"repeated key", "{" + flags + R"(, "tour_seen": true})", false},
      {"number too large for a double", "{" + flags + R"(, "colour": 1e400})", false},
      {"repeated folder", "{" + flags + R"(, "data_folder": "/a", "data_folder": "/b"})", false},
      {"a member nested too deep",
       "{" + flags + R"(, "colour": )" + std::string(600, '[') + std::string(600, ']') + "}",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_config_text(c.text).has_value(), c.usable) << c.what;
  }
  auto full = parse_config_text(
      R"({"data_folder": "/d", "first_run_done": true, "tour_seen": true,
          "plaid_client_id": "id", "plaid_env": "production"})");
  ASSERT_TRUE(full);
  // The aggregate order is data_folder, first_run_done, tour_seen, plaid_client_id, plaid_env.
  EXPECT_EQ(*full, (AppConfig{"/d", true, true, "id", "production"}));
}

TEST(SettingsFile, StartUpReadDefaultsOrRefuses) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  const AppConfig defaults;
  EXPECT_EQ(read_config_file(dir / "missing.json"), defaults);

  write_file(dir / "empty.json", "");
  EXPECT_EQ(read_config_file(dir / "empty.json"), defaults);

  write_file(dir / "no_tour.json", R"({"data_folder": "/kept?", "first_run_done": true})");
  // A file that parses to nothing gives the defaults too, which drops even its readable
  // data_folder.
  EXPECT_EQ(read_config_file(dir / "no_tour.json"), defaults);

  // A lone 0xE9 byte is not valid UTF-8; this file and a folder named like the file both raise an
  // error instead of falling back to the defaults.
  write_file(dir / "latin1.json", "{\"data_folder\": \"caf\xe9\", \"first_run_done\": true}");
  fs::create_directories(dir / "folder.json");
  for (const char* name : {"latin1.json", "folder.json"}) {
    try {
      read_config_file(dir / name);
      ADD_FAILURE() << name << " was read";
    } catch (const CommandError& e) {
      EXPECT_STREQ(e.what(), "read config.json") << name;
    }
  }
}

TEST(SettingsFile, SaveFailuresKeepMemoryAndFile) {
  const dkt::test::TempDir tmp;
  ConfigState missing_dir(tmp / "gone" / "config.json", AppConfig{});
  // The edit lands in memory first; the save below then fails because the parent folder does not
  // exist.
  change_config(missing_dir, [](AppConfig& c) { c.tour_seen = true; });
  try {
    save_config(missing_dir);
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "write config.json");
  }
  EXPECT_TRUE(config_snapshot(missing_dir).tour_seen);

  Desk desk;
  save_config(desk.config);
  const std::string before = read_file(desk.config.path);
  // A data folder holding byte 0xFF cannot be rendered as UTF-8, so a command that saves and one
  // that only reports both fail, and the file keeps its earlier bytes.
  desk.use_data_folder(std::string("/tmp/bad\xff"));
  EXPECT_EQ(desk.error("set_tour_seen"), "path contains invalid UTF-8 characters");
  EXPECT_EQ(desk.error("get_config"), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(desk.config.path), before);
}

TEST(SettingsFile, SaveCutShortKeepsThePreviousFile) {
  for (Cut cut : {Cut::crash, Cut::disk_full}) {
    Desk desk;
    desk.use_data_folder("/home/ana/money");
    change_config(desk.config, [](AppConfig& c) { c.first_run_done = true; });
    save_config(desk.config);
    const AppConfig saved = config_snapshot(desk.config);
    const std::string before = read_file(desk.config.path);

    // The new record is longer than what the child may write.
    desk.use_data_folder("/media/ana/" + std::string(300, 'x'));
    // The 64-byte cap is far below the new record, which holds a folder name of more than 300
    // characters, so the child's save cannot finish; the parent's memory is untouched because the
    // save ran in the child.
    int status = run_cut_short(cut, 64, [&] {
      try {
        save_config(desk.config);
        return 0;
      } catch (const CommandError& e) {
        return std::string(e.what()) == "write config.json" ? 3 : 4;
      }
    });
    if (cut == Cut::crash) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
      EXPECT_FALSE(fs::exists(desk.dir / "config.json.tmp"));
    }
    // The parent still reads the old bytes and the old settings, so the cut write never replaced
    // config.json.
    EXPECT_EQ(read_file(desk.config.path), before);
    EXPECT_EQ(read_config_file(desk.config.path), saved);

    // A later save replaces whatever the cut write left behind.
    save_config(desk.config);
    EXPECT_EQ(read_config_file(desk.config.path), config_snapshot(desk.config));
    EXPECT_FALSE(fs::exists(desk.dir / "config.json.tmp"));
  }
}

TEST(SettingsFile, LinkedFileIsWrittenThroughTheLink) {
  Desk desk;
  write_file(desk.dir / "dotfiles" / "config.json", "{}");
  // The link target is relative and resolves against the link's own folder, dotfiles/config.json
  // under desk.dir.
  fs::create_symlink("dotfiles/config.json", desk.config.path);
  change_config(desk.config, [](AppConfig& c) { c.tour_seen = true; });
  save_config(desk.config);
  // The save replaced the file the link points to and kept the link in place.
  EXPECT_TRUE(fs::is_symlink(desk.config.path));
  EXPECT_TRUE(read_config_file(desk.dir / "dotfiles" / "config.json").tour_seen);
}

TEST(SettingsCommands, FirstRunTourAndWipe) {
  Desk desk;
  EXPECT_EQ(desk.value("is_first_run"), true);
  EXPECT_EQ(desk.value("get_config"),
            nlohmann::json::parse(R"({"data_folder": null, "first_run_done": false,
               "tour_seen": false, "plaid_client_id": null, "plaid_env": null})"));
  // The command's raw reply is compact JSON with the keys in the same order the file uses.
  EXPECT_EQ(desk.call("get_config").value_json,
            R"({"data_folder":null,"first_run_done":false,"tour_seen":false,)"
            R"("plaid_client_id":null,"plaid_env":null})");

  EXPECT_TRUE(desk.value("set_tour_seen").is_null());
  const std::string once = read_file(desk.config.path);
  EXPECT_TRUE(desk.value("set_tour_seen").is_null());
  // Setting a flag that is already true still saves, and the bytes come out identical.
  EXPECT_EQ(read_file(desk.config.path), once);
  EXPECT_NE(once.find("\"tour_seen\": true"), std::string::npos);

  // Only memory is changed here; is_first_run reads first_run_done from memory, so no save is
  // needed.
  change_config(desk.config, [](AppConfig& c) {
    c.first_run_done = true;
    c.plaid_client_id = "id";
  });
  EXPECT_EQ(desk.value("is_first_run"), false);

  EXPECT_TRUE(desk.value("wipe_config").is_null());
  EXPECT_FALSE(fs::exists(desk.config.path));
  EXPECT_EQ(config_snapshot(desk.config), AppConfig{});
  // Wipe deletes the file and resets memory to the defaults; reading the now-missing file also
  // gives the defaults.
  EXPECT_EQ(read_config_file(desk.config.path), AppConfig{});
  // Nothing to delete the second time.
  EXPECT_TRUE(desk.value("wipe_config").is_null());
}

TEST(SettingsCommands, RequireDataFolderDoesNotLookAtTheDisk) {
  Desk desk;
  try {
    require_data_folder(desk.config);
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "data folder not set yet");
  }
  desk.use_data_folder(desk.dir / "never-created");
  // The stored path comes back as it is, without being created or checked.
  EXPECT_EQ(require_data_folder(desk.config), desk.dir / "never-created");
}

}  // namespace
}  // namespace dkt::desktop
