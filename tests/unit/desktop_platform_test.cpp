// Commands that reach outside programs, run against fakes placed first on PATH.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop_test_support.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

// Arguments a fake program recorded, NUL-separated.
std::vector<std::string> recorded_args(const fs::path& log) {
  // Each NUL ends one argument, so an empty argument comes back as an empty string; text after the
  // last NUL is dropped, and a run with no arguments gives an empty list.
  std::vector<std::string> args;
  std::string all = read_file(log), current;
  for (char ch : all) {
    if (ch == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += ch;
    }
  }
  return args;
}

// The fake writes its log by rename, so a log that exists is complete.
bool wait_for(const fs::path& path) {
  // Polls every 5 ms for at most 2000 tries, about ten seconds, because the opener is launched
  // without the test waiting for it; returns false if the log never appears.
  for (int i = 0; i < 2000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fs::exists(path);
}

// Each instance gets its own temporary folder and sets PATH to only its bin folder, so any program
// run by name resolves to a fake here or to nothing. Members initialise in declaration order, so
// bin and log exist before PATH is set.
struct FakeTools {
  dkt::test::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path bin = dir / "bin";
  fs::path log = dir / "args.log";
  ScopedEnv path{"PATH", bin.string()};

  // A program that records its arguments, prints `out` and exits with `status`.
  void add(const std::string& name, const std::string& out = "", int status = 0,
           const std::string& err = "") {
    // Every fake in one FakeTools writes the same log, so only the last program run can be read
    // back; calling add again for a name gives that fake a new reply.
    fs::create_directories(bin);
    // Arguments go to args.log.tmp first and are then renamed onto args.log. out and err are
    // shell-quoted, so they reach stdout and stderr unchanged.
    write_script(bin / name, "printf '%s\\0' \"$@\" > '" + log.string() + ".tmp'\n/bin/mv '" +
                                 log.string() + ".tmp' '" + log.string() + "'\nprintf '%s' " +
                                 shell_quote(out) + "\nprintf '%s' " + shell_quote(err) +
                                 " >&2\nexit " + std::to_string(status) + "\n");
  }
  // Wraps the text in single quotes and turns each embedded quote into '\'', which closes, escapes
  // and reopens; for example, it's becomes 'it'\''s'.
  static std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  }
};

TEST(OpenExternalUrl, OnlyThreeSchemesAndNeverThroughAShell) {
  Desk desk;
  FakeTools fake;
  fake.add("xdg-open");
  const fs::path old = fs::current_path();
  // The working folder moves into the fake's folder, so any touch command that reached a shell
  // would create its file where the check after the loop looks.
  fs::current_path(fake.dir);
  for (const char* url : {"HTTPS://example.com", "Mailto:a@b.c", "tel:+15551234", "file:///etc",
                          "javascript:alert(1)", "ftp://x", " https://x", "http:/", "mailto", ""}) {
    nlohmann::json args = {{"url", url}};
    EXPECT_EQ(desk.error("open_external_url", args.dump()),
              std::string("refusing to open unsupported URL scheme: ") + url);
  }
  // The opener writes the log whenever it runs, so no log means no rejected URL reached it.
  EXPECT_FALSE(fs::exists(fake.log));

  for (const char* url : {"mailto:", "https://", "http://x.test/a?b=1",
                          "https://x.test/$(touch PWNED)`touch PWNED2`;touch PWNED3 'q' \"d\""}) {
    // The previous run's log is removed, so wait_for sees only this call's log.
    fs::remove(fake.log);
    nlohmann::json args = {{"url", url}};
    EXPECT_TRUE(desk.value("open_external_url", args.dump()).is_null()) << url;
    ASSERT_TRUE(wait_for(fake.log)) << url;
    EXPECT_EQ(recorded_args(fake.log), std::vector<std::string>{url});
  }
  fs::current_path(old);
  for (const char* name : {"PWNED", "PWNED2", "PWNED3"}) {
    EXPECT_FALSE(fs::exists(fake.dir / name)) << name;
  }

  // The fake's root folder holds no opener, so launching fails with ENOENT and the OS message is
  // wrapped in the launch error.
  ScopedEnv empty_path("PATH", fake.dir.string());
  EXPECT_EQ(desk.error("open_external_url", R"({"url": "https://x"})"),
            "failed to launch open: No such file or directory (os error 2)");
}

TEST(Pickers, FilesAndFolderThroughTheChooser) {
  struct Case {
    const char* command;
    std::string out;
    int status;
    nlohmann::json expected;
  };
  // A nonzero status gives null even when there is output. With status 0, the output is split on
  // newlines, trimmed of spaces and CR, and blank lines are dropped. Empty output gives an empty
  // array for files, while a folder answer that trims to nothing gives null.
  const std::vector<Case> cases = {
      {"pick_files", "", 1, nullptr},
      {"pick_files", "/home/u/a.csv\n", 0, {"/home/u/a.csv"}},
      {"pick_files",
       "/home/u/a.csv\n/home/u/My Statements/b 2.pdf\n",
       0,
       {"/home/u/a.csv", "/home/u/My Statements/b 2.pdf"}},
      {"pick_files", "  /a.csv \r\n\n\n", 0, {"/a.csv"}},
      {"pick_files", "", 0, nlohmann::json::array()},
      {"pick_files", "/partial.csv\n", 5, nullptr},
      {"pick_folder", "", 1, nullptr},
      {"pick_folder", "/home/u/My Statements\n", 0, "/home/u/My Statements"},
      {"pick_folder", " \n", 0, nullptr},
  };
  for (const auto& c : cases) {
    Desk desk;
    FakeTools fake;
    fake.add("zenity", c.out, c.status);
    EXPECT_EQ(desk.value(c.command), c.expected) << c.command << " " << c.out;
    // Each picker call on a fresh Desk makes exactly one focus request.
    EXPECT_EQ(desk.focus_requests, 1) << c.command;
  }

  Desk desk;
  FakeTools fake;
  fake.add("zenity", "", 1);
  // The shared log keeps only the last run, so each picker's arguments are read right after its
  // call; the separator argument holds a real newline, matching how the output is split.
  desk.value("pick_files");
  EXPECT_EQ(recorded_args(fake.log),
            (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n",
                                      "--title=Select statement files"}));
  desk.value("pick_folder");
  EXPECT_EQ(recorded_args(fake.log),
            (std::vector<std::string>{"--file-selection", "--directory",
                                      "--title=Pick a folder of statements to process"}));

  // Without a chooser on PATH, the error is the bare OS message, unlike the opener's wrapped
  // launch error.
  ScopedEnv no_zenity("PATH", fake.dir.string());
  EXPECT_EQ(desk.error("pick_files"), "No such file or directory (os error 2)");
  EXPECT_EQ(desk.error("pick_folder"), "No such file or directory (os error 2)");
}

TEST(SaveLogs, DialogChoiceIsWrittenWhole) {
  Desk desk;
  FakeTools fake;
  const fs::path target = fake.dir / "saved logs" / "run.txt";
  // The 10,000-byte target shows that a refused dialog writes nothing.
  write_file(target, std::string(10000, 'o'));

  fake.add("zenity", "", 1);
  EXPECT_TRUE(desk.value("save_logs_to_file", R"({"content": "x"})").is_null());
  EXPECT_EQ(fs::file_size(target), 10000u);
  const auto args = recorded_args(fake.log);
  // Without defaultName the suggested file name is dkt-logs.txt.
  EXPECT_EQ(args, (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                            "--title=Save logs as\u2026", "--filename=dkt-logs.txt",
                                            "--file-filter=Text | *.txt"}));
  desk.value("save_logs_to_file", R"({"content": "x", "defaultName": null})");
  // A null defaultName falls back to the same name; index 4 is the --filename argument.
  EXPECT_EQ(recorded_args(fake.log)[4], "--filename=dkt-logs.txt");

  // The chooser answers with the target path plus a newline. The reply is the trimmed path, and
  // the file shrinks from 10,000 bytes to exactly the content, non-ASCII bytes included.
  fake.add("zenity", target.string() + "\n", 0);
  nlohmann::json reply = desk.value(
      "save_logs_to_file", R"({"content": "line 1\nligne 2 é\n", "defaultName": "r.txt"})");
  EXPECT_EQ(reply, target.string());
  EXPECT_EQ(recorded_args(fake.log)[4], "--filename=r.txt");
  EXPECT_EQ(read_file(target), "line 1\nligne 2 é\n");

  // The chosen file's parent folder does not exist and is not created, so the OS error is wrapped
  // in "write failed".
  fake.add("zenity", (fake.dir / "missing" / "x.txt").string() + "\n", 0);
  EXPECT_EQ(desk.error("save_logs_to_file", R"({"content": "x"})"),
            "write failed: No such file or directory (os error 2)");
}

TEST(Diagnostics, ReportsPathsAndTheToolVersion) {
  Desk desk;
  FakeTools fake;
  // The fake exits 99 and prints only to stderr. The version is still read: it is the first line
  // with its CR removed.
  fake.add("pdftotext", "", 99, "pdftotext version 99.1\r\nCopyright nobody\n");
  fake.add("interp");
  desk.sidecars.interpreter_bin = "interp";
  desk.sidecars.sidecar_dir = fake.dir / "sidecars";
  nlohmann::json d = desk.value("get_pipeline_diagnostics");
  EXPECT_EQ(d["app_version"], "0.1.7");
  EXPECT_EQ(d["os"], "linux");
  EXPECT_FALSE(d["arch"].get<std::string>().empty());
  EXPECT_EQ(d["interpreter_bin"], "interp");
  // interpreter_bin is a bare name, and its resolved path comes from a PATH search.
  EXPECT_EQ(d["interpreter_resolved_path"], (fake.bin / "interp").string());
  EXPECT_EQ(d["scripts_dir"], desk.sidecars.scripts_dir.string());
  EXPECT_EQ(d["sidecar_dir"], (fake.dir / "sidecars").string());
  EXPECT_TRUE(d["bundled_bin_dir"].is_null());
  EXPECT_EQ(d["pdftotext_resolved_path"], (fake.bin / "pdftotext").string());
  EXPECT_EQ(d["pdftotext_version"], "pdftotext version 99.1");
  // The version probe passes -v as its only argument.
  EXPECT_EQ(recorded_args(fake.log), std::vector<std::string>{"-v"});
  // The keys keep the order they are listed in, not sorted.
  const std::string text = desk.call("get_pipeline_diagnostics").value_json;
  EXPECT_LT(text.find("\"os\""), text.find("\"arch\""));
  EXPECT_LT(text.find("\"scripts_dir\""), text.find("\"sidecar_dir\""));

  // A bundled tool wins over PATH; one that prints nothing has no version.
  const fs::path bundled = fake.dir / "bundled";
  // The bundled copy exits 0 without printing anything, yet it still wins over the PATH copy.
  write_script(bundled / "pdftotext", "exit 0\n");
  desk.sidecars.bundled_bin_dir = bundled;
  d = desk.value("get_pipeline_diagnostics");
  EXPECT_EQ(d["pdftotext_resolved_path"], (bundled / "pdftotext").string());
  EXPECT_TRUE(d["pdftotext_version"].is_null());

  // PATH names a missing folder and the bundled folder does not exist, so no program resolves and
  // no version probe can run.
  ScopedEnv empty("PATH", (fake.dir / "nothing").string());
  desk.sidecars.bundled_bin_dir = fake.dir / "not-there";
  d = desk.value("get_pipeline_diagnostics");
  EXPECT_TRUE(d["interpreter_resolved_path"].is_null());
  EXPECT_TRUE(d["pdftotext_resolved_path"].is_null());
  EXPECT_TRUE(d["pdftotext_version"].is_null());
}

}  // namespace
}  // namespace dkt::desktop
