/*
 * Tests for the start-up helpers. find_on_path resolves a program name against PATH.
 * locate_sidecar_paths picks the sidecar folder, scripts folder, bundled tool folder and
 * interpreter from the current, executable and resource folders. setup_app reads config.json and
 * publishes the settings and sidecar paths into a CommandContext. Folder layouts are built in
 * temporary trees with make_entry, so each case lists only which entries exist and which one must
 * win. setup_app gets its start folders and config folder from SetupPlatform callbacks, and each
 * failure case checks that context.config stays null.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop_test_support.hpp"
#include "src/lib/setup.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dkt::desktop;
using dkt::desktop::testing::ScopedEnv;

namespace {

// A path ending in "/" makes a folder, any other an empty file.
void make_entry(const std::string& path) {
  if (path.back() == '/') {
    fs::create_directories(path);
    return;
  }
  fs::create_directories(fs::path(path).parent_path());
  // The stream opens for writing, so an existing file is truncated and ends up empty.
  std::ofstream(path) << "";
}

// Changes the working folder for its scope and restores the saved one on destruction, so a failed
// assertion does not leave later tests inside a deleted temporary tree.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

TEST(FindOnPath, FirstRegularFileFollowingLinksWithEmptyPiecesAsCurrentFolder) {
  dkt::test::TempDir tree;
  const fs::path& t = tree.path();
  // A file named tool sits in files and in cwd, a folder named tool sits in dirs, and target/
  // exists for a folder link to point at.
  for (const char* entry : {"empty/", "files/tool", "cwd/tool", "dirs/tool/", "target/"}) {
    make_entry((t / entry).string());
  }
  // Execute permission plays no part.
  fs::permissions(t / "files" / "tool", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(t / "filelink");
  // A file reached through a link qualifies, since the link is followed.
  fs::create_symlink(t / "files" / "tool", t / "filelink" / "tool");
  fs::create_directories(t / "dirlink");
  // A link to a folder does not qualify, because the check follows the link to a directory.
  fs::create_directory_symlink(t / "target", t / "dirlink" / "tool");
  ScopedCwd cwd(t / "cwd");

  auto at = [&](const char* dir) { return (t / dir).string(); };
  struct Case {
    std::optional<std::string> path;
    std::optional<fs::path> expected;
  };
  // An empty PATH piece, whether in the middle, at the end or the whole value, stands for the
  // current folder and yields the bare name "tool", found in cwd, instead of an absolute path. An
  // unset PATH finds nothing.
  std::vector<Case> cases = {
      {at("empty") + ":" + at("files"), t / "files" / "tool"},
      {at("dirlink") + ":" + at("filelink") + ":" + at("files"), t / "filelink" / "tool"},
      {at("dirs") + ":" + at("dirlink"), std::nullopt},
      // The empty piece is tried between its neighbours, as the bare name.
      {at("empty") + "::" + at("files"), fs::path("tool")},
      {at("files") + "::" + at("empty"), t / "files" / "tool"},
      {at("empty") + ":", fs::path("tool")},
      {"", fs::path("tool")},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("<unset>"));
    ScopedEnv env("PATH", c.path);
    EXPECT_EQ(find_on_path("tool"), c.expected);
  }
  ScopedEnv env("PATH", at("files"));
  EXPECT_EQ(find_on_path("other"), std::nullopt);
}

TEST(LocateSidecarPaths, CandidateOrders) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool has_resource;
    std::optional<std::string> sidecar;
    std::string scripts;
    std::optional<std::string> tools;
  };
  // When no folder holds the entry script, scripts_dir still falls back to the current folder's
  // scripts, even though nothing creates it.
  const std::string fallback = "CWD/scripts";
  // Sidecar candidates are the executable folder, its parent and then the resource folder. Script
  // candidates run from resources, current folder and executable folder, through the executable's
  // parent, grandparent and great-grandparent, to the current folder's parent and grandparent.
  // Tool candidates are the -win and then the -mac bin folder under resources, and only when a
  // resource folder is given.
  std::vector<Case> cases = {
      {"executable folder beats resources",
       {"EXE/dkt-process_month", "RES/dkt-process_month"},
       true,
       "EXE",
       fallback,
       {}},
      {"parent of the executable folder next",
       {"EXE/../dkt-process_month", "RES/dkt-process_month"},
       true,
       "EXE/..",
       fallback,
       {}},
      {"resources last", {"RES/dkt-process_month"}, true, "RES", fallback, {}},
      {"any entry counts", {"EXE/../dkt-process_month/"}, true, "EXE/..", fallback, {}},
      {"only the month processor is looked for", {"EXE/dkt-edits"}, true, {}, fallback, {}},
      {"no resource folder, no resource candidate",
       {"RES/dkt-process_month"},
       false,
       {},
       fallback,
       {}},
      {"resource scripts first",
       {"RES/scripts/process_month.sh", "CWD/scripts/process_month.sh"},
       true,
       {},
       "RES/scripts",
       {}},
      {"current folder before executable folder",
       {"CWD/scripts/process_month.sh", "EXE/scripts/process_month.sh"},
       true,
       {},
       "CWD/scripts",
       {}},
      {"executable folder before its parent",
       {"EXE/scripts/process_month.sh", "EXE/../scripts/process_month.sh"},
       false,
       {},
       "EXE/scripts",
       {}},
      {"two levels up before three",
       {"EXE/../../scripts/process_month.sh", "EXE/../../../scripts/process_month.sh"},
       false,
       {},
       "EXE/../../scripts",
       {}},
      {"executable's ancestors before the current folder's",
       {"EXE/../../../scripts/process_month.sh", "CWD/../scripts/process_month.sh"},
       false,
       {},
       "EXE/../../../scripts",
       {}},
      {"current folder's parent before its grandparent",
       {"CWD/../scripts/process_month.sh", "CWD/../../scripts/process_month.sh"},
       false,
       {},
       "CWD/../scripts",
       {}},
      {"grandparent of the current folder",
       {"CWD/../../scripts/process_month.sh"},
       false,
       {},
       "CWD/../../scripts",
       {}},
      {"a scripts folder without the entry script is passed over",
       {"EXE/scripts/edits.sh", "CWD/../scripts/process_month.sh"},
       false,
       {},
       "CWD/../scripts",
       {}},
      {"tools: the first of both",
       {"RES/poppler-win/bin/", "RES/poppler-mac/bin/"},
       true,
       {},
       fallback,
       "RES/poppler-win/bin"},
      {"tools: the second alone",
       {"RES/poppler-win/", "RES/poppler-mac/bin/"},
       true,
       {},
       fallback,
       "RES/poppler-mac/bin"},
      {"tools need a resource folder", {"RES/poppler-win/bin/"}, false, {}, fallback, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dkt::test::TempDir tree;
    const fs::path& root = tree.path();
    // The executable folder sits four levels below the root and the current folder three, so
    // EXE/../../../scripts is root/a/scripts and CWD/../../scripts is root/w1/scripts, both inside
    // the tree and apart from each other.
    StartDirs dirs{root / "w1" / "w2" / "cwd", root / "a" / "b" / "c" / "bin", std::nullopt};
    fs::create_directories(dirs.current);
    fs::create_directories(dirs.executable);
    fs::create_directories(root / "res");
    if (c.has_resource) dirs.resource = root / "res";
    // "EXE/../x" stays unnormalised, as the candidates are.
    auto expand = [&](const std::string& s) {
      for (auto [token, dir] : {std::pair<const char*, fs::path>{"EXE", dirs.executable},
                                {"CWD", dirs.current},
                                {"RES", root / "res"}}) {
        // Replaces a leading three-letter token; for example, "EXE/../x" becomes
        // "<root>/a/b/c/bin/../x", which compares equal only to an unnormalised candidate.
        if (s.rfind(token, 0) == 0) return dir.string() + s.substr(3);
      }
      return s;
    };
    for (const auto& entry : c.entries) make_entry(expand(entry));
    auto paths = locate_sidecar_paths(dirs);
    std::optional<fs::path> sidecar, tools;
    if (c.sidecar) sidecar = expand(*c.sidecar);
    if (c.tools) tools = expand(*c.tools);
    EXPECT_EQ(paths.sidecar_dir, sidecar);
    EXPECT_EQ(paths.scripts_dir, fs::path(expand(c.scripts)));
    EXPECT_EQ(paths.bundled_bin_dir, tools);
  }
}

TEST(LocateSidecarPaths, InterpreterIsTheFirstNameFound) {
  struct Case {
    std::vector<std::string> on_path;
    std::optional<std::string> expected;
  };
  // bash is preferred over sh, a folder named bash is passed over, and with neither present the
  // result is nullopt.
  std::vector<Case> cases = {
      {{"bash", "sh"}, "bash"},
      {{"sh"}, "sh"},
      {{"bash/", "sh"}, "sh"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    dkt::test::TempDir tree;
    const fs::path& bin = tree.path();
    for (const auto& entry : c.on_path) make_entry((bin / entry).string());
    ScopedEnv env("PATH", bin.string());
    StartDirs dirs{bin, bin, std::nullopt};
    EXPECT_EQ(locate_sidecar_paths(dirs).interpreter_bin, c.expected)
        << c.on_path.size() << " entries";
  }
}

TEST(SetupApp, PublishesPathsAndSettingsFromConfigJson) {
  AppConfig stored;
  stored.data_folder = fs::path("/home/u/money");
  stored.first_run_done = true;
  stored.plaid_env = "sandbox";

  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no config.json; "/": a folder of that name
    std::optional<AppConfig> settings;
    std::string error;
  };
  // A missing flag makes the whole file unusable, so the defaults apply and the stored data folder
  // is lost; text that is not UTF-8, or a folder under the file's name, stops set-up with "read
  // config.json".
  std::vector<Case> cases = {
      {"missing file", std::nullopt, AppConfig{}, ""},
      {"empty file", "", AppConfig{}, ""},
      {"stored settings",
       R"({"data_folder": "/home/u/money", "first_run_done": true, "tour_seen": false,)"
       R"( "plaid_client_id": null, "plaid_env": "sandbox"})",
       stored, ""},
      {"a flag missing forgets the data folder",
       R"({"data_folder": "/home/u/money", "first_run_done": true})", AppConfig{}, ""},
      {"not UTF-8", "{\"data_folder\": \"/caf\xe9\"}", std::nullopt, "read config.json"},
      {"a folder", "/", std::nullopt, "read config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dkt::test::TempDir tree;
    // The config folder is not created for the missing-file case, so success there shows that
    // setup_app creates it.
    fs::path config_dir = tree / "config" / "com.example";
    if (c.file) {
      if (*c.file == "/") {
        fs::create_directories(config_dir / "config.json");
      } else {
        dkt::test::write_file(config_dir / "config.json", *c.file);
      }
    }
    SetupPlatform platform;
    // Both start folders are the tree root, so with no scripts anywhere the fallback is
    // root/scripts.
    platform.start_dirs = [&] { return StartDirs{tree.path(), tree.path(), std::nullopt}; };
    platform.config_dir = [&] { return std::optional<fs::path>(config_dir); };
    AppStates states;
    RecordingEventSink events;
    AppHandle app{events};
    CommandContext context{app};

    try {
      setup_app(states, context, platform);
      ASSERT_TRUE(c.settings.has_value());
      ASSERT_NE(context.config, nullptr);
      EXPECT_EQ(context.config->path, config_dir / "config.json");
      EXPECT_EQ(config_snapshot(*context.config), *c.settings);
      // The context holds a pointer into states instead of a copy of the sidecar paths.
      EXPECT_EQ(context.sidecars, &states.sidecars);
      EXPECT_EQ(states.sidecars.scripts_dir, tree / "scripts");
      EXPECT_TRUE(fs::is_directory(config_dir));
    } catch (const CommandError& e) {
      EXPECT_EQ(e.what(), c.error);
      // On failure no settings are published to the context.
      EXPECT_EQ(context.config, nullptr);
    }
  }
}

TEST(SetupApp, NoConfigurationDirectoryStopsTheStart) {
  dkt::test::TempDir tree;
  SetupPlatform platform;
  platform.start_dirs = [&] { return StartDirs{tree.path(), tree.path(), std::nullopt}; };
  // An empty optional from config_dir stands for a platform without a configuration folder.
  platform.config_dir = [] { return std::optional<fs::path>(); };
  AppStates states;
  RecordingEventSink events;
  AppHandle app{events};
  CommandContext context{app};
  try {
    setup_app(states, context, platform);
    ADD_FAILURE() << "setup succeeded";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "could not resolve app config dir");
  }
  EXPECT_EQ(context.config, nullptr);
}
