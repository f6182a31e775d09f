// The developer tool dkt-invoke, run as a real child process.
#include "desktop_test_support.hpp"
#include "processing/process/child.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

// One run of the tool: its arguments plus the exit status and the exact stdout and stderr it must
// give.
struct Invocation {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Starts the built dkt-invoke from DKT_BIN_DIR with the given arguments, in this process's
// environment but with XDG_DATA_HOME pointed at data_home. Any default data folder therefore lands
// under the test's temporary directory. Returns the child's status and captured output.
process::Result invoke(const std::vector<std::string>& args, const fs::path& data_home) {
  std::vector<std::string> argv = {std::string(DKT_BIN_DIR) + "/dkt-invoke"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  options.env = process::current_env();
  (*options.env)["XDG_DATA_HOME"] = data_home.string();
  return process::run(argv, options);
}

TEST(DktInvoke, RepliesErrorsAndUsage) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string cfg = (dir / "cfg").string();
  // The data folder the tool chooses when none is configured, under the redirected XDG_DATA_HOME.
  const std::string data = (dir / "xdg" / "com.orvandel.ducatly" / "data").string();
  const std::string usage =
      "usage: dkt-invoke [--config-dir DIR] COMMAND [ARGS_JSON]\n"
      "       dkt-invoke --help\n";
  // The runs share the cfg directory and happen in order, so state carries over. The first
  // is_first_run answers true, startup_check then records the first run as done, and the next
  // is_first_run answers false. Status 0 is a reply on stdout, 1 a command error on stderr, and 2
  // a usage error with the usage text on stderr.
  const std::vector<Invocation> runs = {
      {{"--config-dir", cfg, "is_first_run"}, 0, "true\n", ""},
      {{"--config-dir", cfg, "startup_check"}, 0, "null\n", ""},
      {{"--config-dir", cfg, "is_first_run", "{}"}, 0, "false\n", ""},
      {{"--config-dir", cfg, "list_months"}, 0, "[]\n", ""},
      {{"--config-dir", cfg, "set_data_folder", R"({"folder": "/no/such"})"},
       1,
       "",
       "not a directory: /no/such\n"},
      {{"--config-dir", cfg, "Get_Config"}, 1, "", "command `Get_Config` not found\n"},
      {{"--config-dir", cfg, "delete_month"},
       1,
       "",
       "command `delete_month` missing required key `month`\n"},
      {{"--config-dir", cfg, "delete_month", R"({"month": "a/b"})"},
       1,
       "",
       "refusing to delete month 'a/b': not a plain file name\n"},
      {{"--config-dir"}, 2, "", usage},
      {{"--config-dir", cfg}, 2, "", usage},
      {{"--verbose", "get_config"}, 2, "", usage},
      {{"get_config", "{}", "extra"}, 2, "", usage},
      {{"get_config", "{oops"}, 2, "", "dkt-invoke: ARGS_JSON must be a JSON object\n" + usage},
      {{"get_config", "[1]"}, 2, "", "dkt-invoke: ARGS_JSON must be a JSON object\n" + usage},
      {{"get_config", "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}"},
       2,
       "",
       "dkt-invoke: ARGS_JSON must be a JSON object\n" + usage},
  };
  // The last run nests 600 arrays inside an object; the tool refuses it with the same message as
  // text that is no object at all.
  for (const auto& r : runs) {
    process::Result result = invoke(r.args, dir / "xdg");
    std::string shown;
    // Each failure message shows the arguments of its run.
    for (const auto& a : r.args) shown += a + " ";
    EXPECT_EQ(result.status, r.status) << shown;
    EXPECT_EQ(result.out, r.out) << shown;
    EXPECT_EQ(result.err, r.err) << shown;
  }
  // After the runs the config holds the default data folder, and a category cache has been written
  // into that folder.
  process::Result config = invoke({"--config-dir", cfg, "get_config"}, dir / "xdg");
  EXPECT_EQ(config.out, R"({"data_folder":)" + nlohmann::json(data).dump() +
                            R"(,"first_run_done":true,"tour_seen":false,)"
                            R"("plaid_client_id":null,"plaid_env":null})"
                            "\n");
  EXPECT_EQ(fs::file_size(fs::path(data) / "category_cache.json"), 19478u);
}

TEST(DktInvoke, HelpAndABareCallListEveryCommandWithItsKeys) {
  const dkt::test::TempDir tmp;
  // Help goes to stdout with status 0 and -h gives the same text. A call with no arguments prints
  // that text to stderr with status 2.
  process::Result help = invoke({"--help"}, tmp.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(invoke({"-h"}, tmp.path()).out, help.out);
  process::Result bare = invoke({}, tmp.path());
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, help.out);

  // rfind from position 0 is a starts-with check.
  EXPECT_EQ(help.out.rfind("usage: dkt-invoke [--config-dir DIR] COMMAND [ARGS_JSON]\n", 0), 0u);
  const auto names = command_names();
  ASSERT_EQ(names.size(), 35u);
  // Sample lines: two spaces, the name padded to a column, then its shape, where `?` marks an
  // optional key.
  for (const std::string line : {
           "  is_first_run                 {}\n",
           "  startup_check                {\"make_missing\"?: bool}\n",
           "  set_data_folder              {\"folder\": string}\n",
           "  delete_month                 {\"month\": string}\n",
           "  resolve_recon                {\"args\": {\"month\": string, \"issue_index\": "
           "integer}}\n",
           "  save_logs_to_file            {\"content\": string, \"defaultName\"?: string}\n",
       }) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line << help.out;
  }
  // Every command of the table, one line each, in table order.
  std::size_t at = 0;
  for (const auto& name : names) {
    // Each search starts at the previous match, so the names must appear in table order. A name
    // not found leaves at as npos, and the later searches fail too.
    at = help.out.find("\n  " + name + " ", at);
    EXPECT_NE(at, std::string::npos) << name;
  }
}

TEST(DktInvoke, StartupCheckSaysANamedFolderIsMissingAndMakesItWhenAsked) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string cfg = (dir / "cfg").string();
  // The configured folder's parent exists but the folder itself does not.
  const fs::path folder = dir / "mnt" / "data";
  fs::create_directories(dir / "mnt");
  const std::string config = R"({"data_folder": )" + nlohmann::json(folder.string()).dump() +
                             R"(, "first_run_done": true, "tour_seen": true})";
  dkt::test::write_file(fs::path(cfg) / "config.json", config);

  // Without make_missing the check fails with the missing-folder message, creates nothing and
  // leaves the config as written.
  process::Result refused = invoke({"--config-dir", cfg, "startup_check"}, dir / "xdg");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, missing_folder_message(folder) + "\n");
  EXPECT_TRUE(fs::is_empty(dir / "mnt"));
  EXPECT_EQ(dkt::test::read_file(fs::path(cfg) / "config.json"), config);

  // With make_missing the folder is made and seeded. Nothing goes to XDG_DATA_HOME, since the
  // config already names the folder.
  process::Result made =
      invoke({"--config-dir", cfg, "startup_check", R"({"make_missing": true})"}, dir / "xdg");
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "null\n");
  EXPECT_EQ(fs::file_size(folder / "portals.json"), 715u);
  EXPECT_TRUE(fs::is_directory(folder / "processed"));
  EXPECT_FALSE(fs::exists(dir / "xdg"));
}

// Files nested far deeper than any reader follows: each is read as a file that is not JSON,
// and no command brings the program down.
TEST(DktInvoke, DeeplyNestedFilesAnswerAsUnparsableOnes) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string cfg = (dir / "cfg").string();
  const fs::path data = dir / "data";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  fs::create_directories(data / "processed");
  ASSERT_EQ(invoke({"--config-dir", cfg, "set_data_folder",
                    nlohmann::json{{"folder", data.string()}}.dump()},
                   dir)
                .status,
            0);
  dkt::test::write_file(data / "categories.json", R"({"c": 1})");
  dkt::test::write_file(data / "processed" / "2024-01.json", R"({"month": "2024-01"})");
  // This month file nests far too deep for the reader.
  dkt::test::write_file(data / "processed" / "2024-02.json",
                        R"({"month": "2024-02", "x": )" + deep + "}");

  // The rebuild still succeeds: the good month is kept, and the deep one enters the bundle as an
  // empty object.
  process::Result r = invoke({"--config-dir", cfg, "rebuild_bundle"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dkt::test::read_file(data / "dashboard_data.json"),
            R"({"categories":{"c":1},"months":[{"month":"2024-01"},{}]})");

  dkt::test::write_file(data / "categories.json", deep);
  // With the categories file deep as well, deleting 2024-01 leaves empty categories and only the
  // deep month's empty entry.
  r = invoke({"--config-dir", cfg, "delete_month", R"({"month": "2024-01"})"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dkt::test::read_file(data / "dashboard_data.json"),
            R"({"categories":{},"months":[{}]})");

  dkt::test::write_file(data / "dashboard_data.json",
                        R"({"categories": {}, "months": [)" + deep + "]}");
  // Loading the bundle itself passes on the depth error and exits with status 1, unlike the files
  // read while building.
  r = invoke({"--config-dir", cfg, "load_bundle"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Maximum nesting depth exceeded at line 1 column 542\n");
}

TEST(DktInvoke, UnreadableSettingsStopIt) {
  const dkt::test::TempDir tmp;
  const fs::path dir = tmp.path();
  // A directory stands where config.json should be, so reading the settings fails and the tool
  // stops with status 1.
  fs::create_directories(dir / "cfg" / "config.json");
  process::Result result = invoke({"--config-dir", (dir / "cfg").string(), "get_config"}, dir);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "read config.json\n");
}

}  // namespace
}  // namespace dkt::desktop
