/*
 * Tests how the desktop side starts sidecar programs and reads what they return. It covers how a
 * script name resolves to a bundled program or to an interpreter plus script, how the child's PATH
 * is built, and how run_process_month and run_edits turn a child's stdout, stderr and exit status
 * into a reply or an error. Fake sidecars are shell scripts in the fixtures' sidecar folder, run
 * through sh by dev_layout. The RealSidecars fixture instead points at the built sidecars and the
 * source scripts and goes through dispatch_command. Tests that watch folder-wait events register a
 * sink with tell_folder_waits_to before the run and clear it with nullptr afterwards, because that
 * registration lives outside the run call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop_test_support.hpp"
#include "processing/storage/folder_lock.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/shell/folder_wait_events.hpp"
#include "src/sidecar/command.hpp"
#include "src/sidecar/output.hpp"
#include "src/sidecar/path_env.hpp"
#include "src/sidecar/raw_months.hpp"
#include "src/sidecar/runner.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dkt::desktop;
using dkt::desktop::testing::expect_one_wait_for;
using dkt::desktop::testing::ScopedEnv;
using dkt::desktop::testing::WindowThatReleases;
using dkt::test::write_file;

namespace {

// Folder of one named fake sidecar under the fixtures root given by the DKT_FIXTURES macro.
fs::path fake(const std::string& name) {
  return fs::path(DKT_FIXTURES) / "sidecar" / name;
}

// No sidecar_dir is set, so resolution falls back to running the fake's scripts through sh, the
// development path covered by the fourth resolve case.
SidecarPaths dev_layout(const std::string& fake_name) {
  SidecarPaths paths;
  paths.interpreter_bin = "sh";
  paths.scripts_dir = fake(fake_name);
  return paths;
}

// Collects progress payloads in the order they arrive. The handler captures this, so the Recorder
// must outlive every run it is handed to.
struct Recorder {
  std::vector<ProgressPayload> events;
  ProgressHandler handler() {
    return [this](const ProgressPayload& p) { events.push_back(p); };
  }
};

// Returns the message of the std::exception that f throws, or "<no error>" if f returns normally,
// so failures can be compared with EXPECT_EQ. Exceptions not derived from std::exception are not
// caught here.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Builds the reply the way a month run does: month_result_object reduces the kept stdout to its
// result object, then process_reply combines that object with the stdout itself.
nlohmann::ordered_json run_fake_month(const std::string& name, Recorder& recorder) {
  auto kept = run_process_month(dev_layout(name), {}, "/data", recorder.handler());
  return process_reply(month_result_object(kept), kept);
}

}  // namespace

// Each case gives the expected program or the exact exception text, plus the expected arguments. A
// bundled program runs with no arguments, while the script fallback runs the interpreter with the
// script's full path as its only argument.
TEST(ResolveSidecarCommand, ChoosesProgramOrScriptAndNamesWhatIsMissing) {
  dkt::test::TempDir bin_tree, empty_tree;
  const fs::path& bin = bin_tree.path();
  // Empty files are enough because the program only has to exist for these cases to resolve.
  write_file(bin / "dkt-process_month", "");
  write_file(bin / "dkt-edits", "");
  const fs::path& empty_bin = empty_tree.path();
  fs::path scripts = fake("environment");

  struct Case {
    std::optional<fs::path> sidecar_dir;
    std::optional<std::string> interpreter;
    std::string script;
    std::string program_or_error;
    std::vector<std::string> args;
  };
  // With sidecar_dir set, the interpreter plays no part (the second case has none). Without it, an
  // interpreter is required, and a missing script's message names both the full path and the
  // scripts_dir in force.
  std::vector<Case> cases = {
      {bin, "sh", kProcessMonthScript, (bin / "dkt-process_month").string(), {}},
      {bin, std::nullopt, kEditsScript, (bin / "dkt-edits").string(), {}},
      // A sidecar folder without the program never falls back to the scripts.
      {empty_bin,
       "sh",
       kProcessMonthScript,
       "sidecar missing for process_month.sh: expected at " +
           (empty_bin / "dkt-process_month").string(),
       {}},
      {std::nullopt, "sh", kEditsScript, "sh", {(scripts / "edits.sh").string()}},
      {std::nullopt, std::nullopt, kEditsScript, error_interpreter_missing().what(), {}},
      {std::nullopt,
       "sh",
       "missing.sh",
       "script not found: " + (scripts / "missing.sh").string() +
           " (resolved scripts_dir=" + scripts.string() + ")",
       {}},
  };
  for (const auto& c : cases) {
    SidecarPaths paths;
    paths.sidecar_dir = c.sidecar_dir;
    paths.interpreter_bin = c.interpreter;
    paths.scripts_dir = scripts;
    SCOPED_TRACE(c.script + " / " + c.program_or_error);
    // A case passes either way. A returned command is compared with program and args, and a thrown
    // error with the message, so an error case that resolves after all fails on the program
    // comparison.
    try {
      auto command = resolve_sidecar_command(paths, c.script);
      EXPECT_EQ(command.program, c.program_or_error);
      EXPECT_EQ(command.args, c.args);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.program_or_error);
    }
  }
}

TEST(SidecarPathEnv, KeepsEntriesAndAddsOnlyWhatIsMissing) {
  // Entries appended after the child's PATH, in this order, each one only if that exact text is
  // not already an entry.
  const std::string fixed =
      "/usr/local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/sbin:"
      "/opt/homebrew/opt/poppler/bin:/usr/local/opt/poppler/bin";
  struct Case {
    std::optional<std::string> path;
    std::optional<fs::path> tools;
    std::string expected;
  };
  // Worked rows: PATH /opt/homebrew/bin:/x already holds one fixed entry, so only the other five
  // are appended. A PATH holding all six in any order comes back unchanged. The tools folder goes
  // first unless it is already an entry (/a:/t:/b stays as is). An unset or empty PATH yields only
  // the fixed list, after the tools folder if one is given. A PATH that is not valid UTF-8 is
  // dropped entirely.
  std::vector<Case> cases = {
      {"/b:/a", std::nullopt, "/b:/a:" + fixed},
      // Empty pieces and duplicates stay as they are.
      {"/a::/a", fs::path("/t"), "/t:/a::/a:" + fixed},
      {"/a:/t:/b", fs::path("/t"), "/a:/t:/b:" + fixed},
      {"/opt/homebrew/bin:/x", std::nullopt,
       "/opt/homebrew/bin:/x:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin:"
       "/opt/homebrew/opt/poppler/bin:/usr/local/opt/poppler/bin"},
      {"/usr/local/opt/poppler/bin:/usr/local/sbin:/opt/homebrew/opt/poppler/bin:"
       "/opt/homebrew/sbin:/opt/homebrew/bin:/usr/local/bin",
       std::nullopt,
       "/usr/local/opt/poppler/bin:/usr/local/sbin:/opt/homebrew/opt/poppler/bin:"
       "/opt/homebrew/sbin:/opt/homebrew/bin:/usr/local/bin"},
      // A trailing slash makes a different entry.
      {"/usr/local/bin/", std::nullopt, "/usr/local/bin/:" + fixed},
      {std::nullopt, fs::path("/t"), "/t:" + fixed},
      {"", std::nullopt, fixed},
      {"/caf\xff:/b", std::nullopt, fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("<unset>"));
    // nullopt stands for an unset PATH, as the "<unset>" trace label shows.
    ScopedEnv env("PATH", c.path);
    SidecarPaths paths;
    paths.bundled_bin_dir = c.tools;
    EXPECT_EQ(sidecar_path_env(paths), c.expected);
  }
}

TEST(RunProcessMonth, TurnsProgressLinesIntoEventsAndKeepsTheRest) {
  Recorder recorder;
  auto reply = run_fake_month("progress", recorder);

  struct Expected {
    std::uint32_t current, total;
    std::string filename;
  };
  // Five events in the order printed. Zero counts and an empty filename pass through as given, and
  // a filename may itself contain a colon and a space.
  std::vector<Expected> expected = {{1, 7, "statement: april.csv"},
                                    {0, 7, "second.csv"},
                                    {3, 0, "third.csv"},
                                    {4, 0, "fourth.csv"},
                                    {6, 7, ""}};
  ASSERT_EQ(recorder.events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorder.events[i].current, expected[i].current) << i;
    EXPECT_EQ(recorder.events[i].total, expected[i].total) << i;
    EXPECT_EQ(recorder.events[i].filename, expected[i].filename) << i;
  }
  // Lines that were not turned into events stay in the kept stdout, including a lone PROGRESS line
  // and blank lines. An invalid byte becomes the UTF-8 replacement character.
  EXPECT_EQ(reply["stdout"],
            "PROGRESS\nwindows line\n\nbad \xEF\xBF\xBD byte\n"
            "{\"ok\": true, \"touched_months\": [\"2025-03\", \"2025-04\"], "
            "\"notes\": [{\"file\": \"a\", \"message\": \"m\"}]}");
  // The reply's keys come in a fixed order: ok, touched_months, skipped_files, notes, stdout,
  // error. Because the result line has no skipped_files or error, those fields default to an empty
  // array and null.
  EXPECT_EQ(reply.dump(), R"({"ok":true,"touched_months":["2025-03","2025-04"],"skipped_files":[],)"
                          R"("notes":[{"file":"a","message":"m"}],"stdout":)" +
                              nlohmann::json(reply["stdout"]).dump() + R"(,"error":null})");
  // The payload's JSON uses plain nlohmann::json, so its keys come out sorted, unlike the ordered
  // reply.
  EXPECT_EQ(to_json(recorder.events[0]).dump(),
            R"({"current":1,"filename":"statement: april.csv","total":7})");
}

TEST(RunProcessMonth, ExitStatusRules) {
  Recorder recorder;

  ::testing::internal::CaptureStderr();
  // A result line followed by exit 1 still counts as success: the reply is built from stdout, and
  // the nonzero status is only logged to stderr along with the child's stderr.
  auto reply = run_fake_month("result_then_exit1", recorder);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["touched_months"], nlohmann::json({"2025-04"}));
  EXPECT_EQ(logged,
            "process_month.sh exited exit status: 1 (forwarding stdout anyway)\n"
            "stderr:\nlate failure\n\n");

  // Invalid UTF-8 on stderr becomes an empty text.
  EXPECT_EQ(error_of([&] { run_fake_month("bad_utf8_stderr", recorder); }),
            "process_month.sh exited exit status: 3\nstderr:\n");
  // With no result to forward, a signal death becomes the error, naming the signal's number and
  // name, followed by the child's (here empty) stderr.
  EXPECT_EQ(error_of([&] { run_fake_month("killed", recorder); }),
            "process_month.sh exited signal: 9 (SIGKILL)\nstderr:\n");
}

TEST(RunProcessMonth, TellsTheWindowOfAWaitForTheDataFolderUntilTheProcessorGoesOn) {
  // The wait message sent to the window is the warning's text without its "[warn] " prefix. A
  // similar-looking warning printed earlier must not start a wait.
  const std::string busy =
      "data folder is busy: dkt-edits (pid 7) is changing it; waiting up to 180 s";
  const std::pair<std::string, nlohmann::json> began{kFolderWaitEvent,
                                                     {{"message", busy}, {"waiting", true}}};
  const std::pair<std::string, nlohmann::json> ended{kFolderWaitEvent,
                                                     {{"message", ""}, {"waiting", false}}};
  const std::pair<std::string, nlohmann::json> progress{
      "process_progress", {{"current", 1}, {"filename", "a.csv"}, {"total", 1}}};
  struct Case {
    std::string fake;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::string kept_start;
  };
  // In the first case the wait ends when the processor goes on, before its progress event. The
  // killed case shows the end event is still sent when the run ends. kept_start checks that the
  // warning lines stay in the kept stdout.
  const std::vector<Case> cases = {
      {"folder_busy",
       {began, ended, progress},
       "[warn] data folder is busy? no: a warning of another kind\n[warn] " + busy + "\n{"},
      // Ended by the run's end, however it ends.
      {"folder_busy_killed", {began, ended}, "[warn] " + busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake);
    RecordingEventSink window;
    // The sink is cleared right after the run so that no pointer to this iteration's local window
    // is left registered.
    tell_folder_waits_to(&window);
    ::testing::internal::CaptureStderr();
    // progress_events turns the window into a progress handler, so progress and wait events land
    // in one ordered list.
    std::string kept = run_process_month(dev_layout(c.fake), {}, "/data", progress_events(window));
    ::testing::internal::GetCapturedStderr();
    tell_folder_waits_to(nullptr);
    EXPECT_EQ(window.events(), c.events);
    EXPECT_EQ(kept.substr(0, c.kept_start.size()), c.kept_start);
  }
}

// The last line starting with a brace decides the result even when it does not parse. The complete
// line before it, with ok false and an error, is ignored, and the reply falls back to ok true with
// empty lists.
TEST(RunProcessMonth, LastBraceLineDecidesEvenWhenBroken) {
  Recorder recorder;
  auto reply = run_fake_month("broken_last_line", recorder);
  EXPECT_EQ(reply.dump(),
            R"({"ok":true,"touched_months":[],"skipped_files":[],"notes":[],"stdout":)" +
                nlohmann::json(reply["stdout"].get<std::string>()).dump() + R"(,"error":null})");
  EXPECT_EQ(reply["stdout"],
            "{\"ok\": false, \"touched_months\": [\"2025-04\"], \"skipped_files\": [], "
            "\"notes\": [], \"error\": \"x\"}\n{\"ok\": true, truncated}");
}

// Passes only if the run finishes with its result and its one progress event while the fake writes
// a lot to stderr.
TEST(RunProcessMonth, MuchOnStderrDoesNotStallTheRun) {
  Recorder recorder;
  auto reply = run_fake_month("big_stderr", recorder);
  EXPECT_EQ(reply["touched_months"], nlohmann::json({"2025-05"}));
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].filename, "a.csv");
}

// A sidecar_dir without the program is an error even though an interpreter is set, and the message
// names the expected program path.
TEST(RunProcessMonth, MissingSidecarIsTheError) {
  dkt::test::TempDir bin;
  SidecarPaths paths;
  paths.sidecar_dir = bin.path();
  paths.interpreter_bin = "sh";
  Recorder recorder;
  EXPECT_EQ(
      error_of([&] { run_process_month(paths, {}, "/data", recorder.handler()); }),
      "sidecar missing for process_month.sh: expected at " + (bin / "dkt-process_month").string());
}

// A bare interpreter name is looked up on the PATH given to the child, which includes
// bundled_bin_dir. Once that folder is removed, the name is not found and the spawn fails.
TEST(SidecarRuns, BareInterpreterIsFoundThroughTheChildsPath) {
  auto paths = dev_layout("environment");
  paths.interpreter_bin = "dkt-test-sh";
  paths.bundled_bin_dir = fake("tools");
  std::string out = run_edits(paths, {}, "/d");
  EXPECT_EQ(out.substr(0, out.find('\n')), "via dkt-test-sh");

  paths.bundled_bin_dir.reset();
  Recorder recorder;
  EXPECT_EQ(error_of([&] { run_process_month(paths, {}, "/d", recorder.handler()); }),
            "spawn subprocess");
}

// The parent's API key variable is set here so the test can check that the child sees it as empty,
// while the data folder and PATH come from the run.
TEST(SidecarRuns, GiveTheChildDataFolderEmptyKeyAndSidecarPath) {
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-live-should-not-pass");
  auto paths = dev_layout("environment");
  // Computed from the same paths, so the expectation follows any change to the PATH rules.
  std::string expected_path = "path=" + sidecar_path_env(paths);
  Recorder recorder;

  std::string month =
      run_process_month(paths, {"--input-file", "a b.csv"}, "/data/with space", recorder.handler());
  EXPECT_EQ(month, "data=/data/with space\nkey=\n" + expected_path + "\nargs=--input-file a b.csv");

  std::string edits = run_edits(paths, {"delete", "--month", "2025-04"}, "/d");
  EXPECT_EQ(edits,
            "data=/d\nkey=\n" + expected_path + "\nargs=delete --month 2025-04\n{\"ok\": true}\n");
}

// last_json_line skips a broken last line and takes the last line that parses. With none, its
// error quotes the whole stdout. Unlike process_month, whose invalid stderr became empty, the
// edits error keeps it.
TEST(RunEdits, ResultLineAndFailures) {
  EXPECT_EQ(last_json_line(run_edits(dev_layout("broken_last_line"), {}, "/d")),
            nlohmann::json({{"ok", true}, {"tx_id", "bmo_1"}}));
  EXPECT_EQ(error_of([] { last_json_line(run_edits(dev_layout("no_output"), {}, "/d")); }),
            "no JSON in stdout:\n[ok] nothing to report\n{not json}\n");
  // The edits tool keeps its stderr with replacement characters.
  EXPECT_EQ(error_of([] { run_edits(dev_layout("bad_utf8_stderr"), {}, "/d"); }),
            "edits.sh exited exit status: 1\nstderr:\nbad \xEF\xBF\xBD byte\n");
}

TEST(RunEdits, TellsTheWindowOfAWaitForTheDataFolderUntilTheToolGoesOn) {
  const std::string busy =
      "data folder is busy: dkt-process_month (pid 7) is changing it; waiting up to 180 s";
  const std::pair<std::string, nlohmann::json> began{kFolderWaitEvent,
                                                     {{"message", busy}, {"waiting", true}}};
  const std::pair<std::string, nlohmann::json> ended{kFolderWaitEvent,
                                                     {{"message", ""}, {"waiting", false}}};
  struct Case {
    std::string fake;
    std::string out_or_error;
  };
  const std::vector<Case> cases = {
      {"folder_busy",
       "[warn] data folder is busy? no: a warning of another kind\n[warn] " + busy +
           "\n[ok] refreshed dashboard_data.json (1 months)\n{\"ok\": true, \"tx_id\": "
           "\"bmo_1\"}\n"},
      // Ended by the tool's end, however it ends.
      {"folder_busy_killed", "edits.sh exited signal: 9 (SIGKILL)\nstderr:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake);
    RecordingEventSink window;
    tell_folder_waits_to(&window);
    std::string out;
    const std::string error = error_of([&] { out = run_edits(dev_layout(c.fake), {}, "/d"); });
    tell_folder_waits_to(nullptr);
    // Both cases expect exactly one begin event and one end event, whether the tool finishes or is
    // killed.
    EXPECT_EQ(window.events(), (std::vector{began, ended}));
    // A run that throws leaves out empty, so in that case the error text is compared instead.
    EXPECT_EQ(out.empty() ? error : out, c.out_or_error);
  }
}

TEST(ResultLines, EditRuleSkipsBrokenLinesMonthRuleDoesNot) {
  struct Case {
    std::string text;
    std::string edits;  // dump of last_json_line, or its error
    std::string month;  // dump of month_result_object
  };
  // Worked rows: surrounding spaces, a tab and a CR are trimmed before parsing. A broken last
  // brace line makes the month rule give {} while the edit rule falls back to the earlier {"a":
  // 1}. Lines not starting with a brace, such as [1] or plain text, are passed over by both rules.
  // The deeply nested last line is treated as broken by both rules.
  std::vector<Case> cases = {
      {"log\n  {\"a\": 1}\t\r\n", R"({"a":1})", R"({"a":1})"},
      {"{\"a\": 1}\n{broken}", R"({"a":1})", "{}"},
      {"{\"a\": 1}\n[1]\nplain", R"({"a":1})", R"({"a":1})"},
      {"", "no JSON in stdout:\n", "{}"},
      {"{broken}\n", "no JSON in stdout:\n{broken}\n", "{}"},
      {"{\"a\": 1}\n{\"ok\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       R"({"a":1})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string edits;
    try {
      edits = last_json_line(c.text).dump();
    } catch (const std::exception& e) {
      edits = e.what();
    }
    EXPECT_EQ(edits, c.edits);
    EXPECT_EQ(month_result_object(c.text).dump(), c.month);
  }
}

TEST(ProcessRawMonths, PassesEveryRegularFileButLeftoversAndAnswersTouchedMonths) {
  dkt::test::TempDir tree;
  const fs::path& data = tree.path();
  write_file(data / "raw" / "2025-01" / "plaid_a.json", "{}");
  write_file(data / "raw" / "2025-01" / ".hidden", "x");
  // What a killed write left is no statement, in earlier builds' forms or ours.
  write_file(data / "raw" / "2025-01" / "plaid_b.json.tmp", "{\"item_");
  write_file(data / "raw" / "2025-01" / "plaid_c.json.Ab3dE9.tmp", "{}");
  write_file(data / "raw" / "2025-01" / "plaid_d.json.dkt-Ab3dE9.tmp", "{}");
  // A subfolder and a symlink to a folder are not regular files and are not passed. A symlink to a
  // file is passed.
  fs::create_directories(data / "raw" / "2025-01" / "sub");
  fs::create_symlink(data / "raw" / "2025-01" / "plaid_a.json",
                     data / "raw" / "2025-01" / "link.json");
  fs::create_directory_symlink(data / "raw" / "2025-01" / "sub",
                               data / "raw" / "2025-01" / "dirlink");
  write_file(data / "raw" / "2025-02" / "statement.csv", "x");

  RecordingEventSink events;
  AppHandle app{events};
  // 2099-01 has no raw folder and contributes no file. The months are given out of order to show
  // that the file order follows this list.
  auto touched =
      process_raw_months(app, dev_layout("raw_months"), data, {"2025-02", "2099-01", "2025-01"})
          .months;
  EXPECT_EQ(touched, (std::vector<std::string>{"2025-01", "2025-02"}));

  // The raw_months fake records its arguments one per line, so they are read back as flag and file
  // pairs.
  std::ifstream recorded(data / "args.txt");
  std::vector<std::string> flags, files;
  for (std::string flag, file; std::getline(recorded, flag) && std::getline(recorded, file);) {
    flags.push_back(flag);
    files.push_back(file);
  }
  // Four files pass: the 2025-02 statement, and from 2025-01 the hidden file, the file symlink and
  // the untouched .json. The three .tmp leftovers, the folder and the folder symlink are left out.
  EXPECT_EQ(flags, std::vector<std::string>(4, "--input-file"));
  // The listing order is the file system's; the months keep the order given.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], (data / "raw" / "2025-02" / "statement.csv").string());
  std::vector<std::string> january(files.begin() + 1, files.end());
  std::sort(january.begin(), january.end());
  fs::path jan = data / "raw" / "2025-01";
  EXPECT_EQ(january,
            (std::vector<std::string>{(jan / ".hidden").string(), (jan / "link.json").string(),
                                      (jan / "plaid_a.json").string()}));
}

TEST(ProcessRawMonths, AnImportThatDidNotEndWellIsTheError) {
  struct Case {
    std::string script;  // the month processor's body
    std::string message;
  };
  // A result line with ok false reports its error field, even with exit 1. A success line with a
  // nonzero exit still fails, with the status and stderr. A line with ok false but no error, a
  // line without ok, and a broken line all count as no result line.
  const std::vector<Case> cases = {
      {"echo '[fatal] process() raised: FileNotFoundError: categories.json'\n"
       "echo '{\"ok\": false, \"touched_months\": [], \"error\": \"FileNotFoundError: "
       "categories.json\"}'",
       "FileNotFoundError: categories.json"},
      // Its own error wins over the exit status.
      {"echo '{\"ok\": false, \"touched_months\": [], \"error\": \"TimeoutError: data folder "
       "is busy\"}'; exit 1",
       "TimeoutError: data folder is busy"},
      {"echo '{\"ok\": true, \"touched_months\": [\"2025-01\"]}'; echo late >&2; exit 1",
       "process_month.sh exited exit status: 1\nstderr:\nlate\n"},
      {"echo '[ok] reading a.json'; kill -9 $$",
       "process_month.sh exited signal: 9 (SIGKILL)\nstderr:\n"},
      {"echo '[ok] reading a.json'; echo gone >&2",
       "process_month.sh ended without a result line\nstderr:\ngone\n"},
      {"echo '{\"ok\": true, truncated'",
       "process_month.sh ended without a result line\nstderr:\n"},
      {"echo '{\"ok\": false, \"touched_months\": []}'",
       "process_month.sh ended without a result line\nstderr:\n"},
      {"echo '{\"touched_months\": [\"2025-01\"]}'",
       "process_month.sh ended without a result line\nstderr:\n"},
  };
  // The data folder and the scripts share one temp tree. The single raw file means the processor
  // is started in every case.
  dkt::test::TempDir tree;
  const fs::path data = tree / "data";
  write_file(data / "raw" / "2025-01" / "plaid_a.json", "{}");
  SidecarPaths paths;
  paths.interpreter_bin = "sh";
  paths.scripts_dir = tree / "scripts";
  RecordingEventSink events;
  AppHandle app{events};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case overwrites the same script before its run, so the cases do not depend on each
    // other's output.
    write_file(tree / "scripts" / "process_month.sh", c.script + "\n");
    EXPECT_EQ(error_of([&] { process_raw_months(app, paths, data, {"2025-01"}); }), c.message);
  }
}

TEST(ProcessRawMonths, SkipsOfTheSyncsOwnRowsFailItAndOtherSkipsAreNotes) {
  const std::string own = "plaid_i_2025-01-05T000000.json";
  const std::string removals = "plaid_i_2025-01-05T000000.removed.json";
  struct Case {
    std::set<std::string> own_files;
    std::string file;    // of the skipped entry
    std::string reason;  // its reason
    std::string error;   // of the sync; none: a note
  };
  // Rule taken from these rows: a skip of a file in own_files, or of the merge or save of a month
  // this sync touched, fails the import. File skips put the file name before the reason, while
  // merge and save skips give the reason alone. Skips of other files or months become notes. When
  // own_files also holds a .removed.json file, a merge skip of any month fails.
  const std::vector<Case> cases = {
      {{own}, own, "JSONDecodeError: Expecting value", own + ": JSONDecodeError: Expecting value"},
      {{own},
       "<merge of 2025-01>",
       "existing processed/2025-01.json could not be read: BOM",
       "existing processed/2025-01.json could not be read: BOM"},
      {{own},
       "<save of 2025-01>",
       "could not save processed/2025-01.json: [Errno 28] full",
       "could not save processed/2025-01.json: [Errno 28] full"},
      {{own}, "plaid_old.json", "JSONDecodeError: Expecting value", ""},
      {{own}, "<merge of 2024-12>", "existing processed/2024-12.json could not be read: BOM", ""},
      // A removal may reach any stored month.
      {{own, removals},
       "<merge of 2024-12>",
       "existing processed/2024-12.json could not be read: BOM",
       "existing processed/2024-12.json could not be read: BOM"},
  };
  dkt::test::TempDir tree;
  const fs::path data = tree / "data";
  write_file(data / "raw" / "2025-01" / own, "{}");
  SidecarPaths paths;
  paths.interpreter_bin = "sh";
  paths.scripts_dir = tree / "scripts";
  RecordingEventSink events;
  AppHandle app{events};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const nlohmann::json entry = {{"file", c.file}, {"reason", c.reason}};
    const nlohmann::json result = {{"ok", true},
                                   {"touched_months", {"2025-01"}},
                                   {"skipped_files", nlohmann::json::array({entry})},
                                   {"notes", nlohmann::json::array()},
                                   {"error", nullptr}};
    // The fake only echoes the prepared result line. Its dump contains no single quote, so it fits
    // inside the shell's single quotes.
    write_file(tree / "scripts" / "process_month.sh", "echo '" + result.dump() + "'\n");
    if (c.error.empty()) {
      SyncImport imported = process_raw_months(app, paths, data, {"2025-01"}, c.own_files);
      EXPECT_EQ(imported.months, std::vector<std::string>{"2025-01"});
      const nlohmann::json note = {{"file", c.file}, {"message", c.reason}};
      // A note carries the skipped entry's file, with its reason renamed to message.
      EXPECT_EQ(imported.notes.dump(), nlohmann::json::array({note}).dump());
    } else {
      EXPECT_EQ(error_of([&] { process_raw_months(app, paths, data, {"2025-01"}, c.own_files); }),
                c.error);
    }
  }
}

// The sidecar_dir does not exist, so starting the processor would throw. Empty answers show that
// nothing ran for an empty month list, for a month holding only a folder, or for a month with no
// folder.
TEST(ProcessRawMonths, RunsNothingWithoutRegularFiles) {
  dkt::test::TempDir tree;
  const fs::path& data = tree.path();
  fs::create_directories(data / "raw" / "2025-01" / "only-a-folder");
  SidecarPaths would_fail;
  would_fail.sidecar_dir = data / "no-sidecars-here";
  RecordingEventSink events;
  AppHandle app{events};
  EXPECT_TRUE(process_raw_months(app, would_fail, data, {}).months.empty());
  EXPECT_TRUE(process_raw_months(app, would_fail, data, {"2025-01", "2025-09"}).months.empty());
}

namespace {

// A desktop with the real sidecars of this build, its settings naming a fresh data folder.
class RealSidecars : public ::testing::Test {
 protected:
  // Points at the built sidecar programs and the source tree's scripts, then names the freshly
  // seeded folder in the settings.
  void SetUp() override {
    dkt::test::seed_data_folder(data.path());
    paths.sidecar_dir = fs::path(DKT_BIN_DIR);
    paths.scripts_dir = fs::path(DKT_SOURCE_DIR) / "scripts";
    use_settings(data.path());
  }

  // The config file path is inside the data folder itself. emplace replaces any earlier
  // ConfigState, and context keeps pointers to the fixture's own config and paths, so both must
  // outlive each call.
  void use_settings(std::optional<fs::path> folder) {
    AppConfig settings;
    settings.data_folder = std::move(folder);
    config.emplace(data / "config.json", settings);
    context.config = &*config;
    context.sidecars = &paths;
  }

  // The reply's value, or its error message prefixed with "error: ".
  std::string call(const std::string& name, const nlohmann::json& args) {
    // dispatch_command returns empty for an unknown name. Otherwise its reply carries either the
    // value as JSON text or an error string.
    auto reply = dispatch_command(name, args.dump(), context);
    if (!reply) return "<not a command>";
    return reply->ok ? reply->value_json : "error: " + reply->error;
  }

  // Copies two CSV fixtures under names containing colons and a space. The names must survive both
  // as files and as the filenames in progress events.
  fs::path inputs_with_colons() {
    fs::path dir = data / "inputs";
    fs::create_directories(dir);
    fs::path fixtures = fs::path(DKT_FIXTURES) / "institution_csv";
    fs::copy_file(fixtures / "bmo-chq.csv", dir / "bmo:chequing.csv");
    fs::copy_file(fixtures / "chase_card.csv", dir / "chase: card.csv");
    return dir;
  }

  dkt::test::TempDir data;
  SidecarPaths paths;
  std::optional<ConfigState> config;
  RecordingEventSink events;
  AppHandle app{events};
  // Members are built in declaration order, so events exists before app and app before context.
  // Reordering them would hand out references to members not yet built.
  CommandContext context{app};
};

}  // namespace

// Two files give two progress events, counting 1 and 2 of a total of 2 and carrying the base
// names. The reply keeps the fixed key order, and its stdout has no PROGRESS lines.
TEST_F(RealSidecars, ProcessingRunAnswersTheReplyWithProgressEvents) {
  fs::path inputs = inputs_with_colons();
  std::string answer =
      call("process_input_folder",
           {{"args",
             {{"input_files",
               {(inputs / "bmo:chequing.csv").string(), (inputs / "chase: card.csv").string()}}}}});
  // ordered_json keeps the keys in the order they were sent, so that order can be checked.
  auto reply = nlohmann::ordered_json::parse(answer);
  std::vector<std::string> keys;
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "touched_months", "skipped_files", "notes",
                                            "stdout", "error"}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["touched_months"], nlohmann::json({"2024-01"}));
  EXPECT_EQ(reply["skipped_files"], nlohmann::json::array());
  EXPECT_EQ(reply["error"], nullptr);
  std::string out = reply["stdout"];
  EXPECT_EQ(out.find("PROGRESS"), std::string::npos);
  EXPECT_EQ(last_json_line(out)["touched_months"], nlohmann::json({"2024-01"}));
  EXPECT_TRUE(fs::exists(data / "processed" / "2024-01.json"));

  auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].first, "process_progress");
  EXPECT_EQ(recorded[0].second,
            nlohmann::json({{"current", 1}, {"total", 2}, {"filename", "bmo:chequing.csv"}}));
  EXPECT_EQ(recorded[1].second,
            nlohmann::json({{"current", 2}, {"total", 2}, {"filename", "chase: card.csv"}}));
}

TEST_F(RealSidecars, DevelopmentScriptsRunTheBuiltProcessor) {
  // Without sidecar_dir, the source scripts run through sh. DKT_SIDECAR_BIN_DIR names the build's
  // program folder for them.
  ScopedEnv bin("DKT_SIDECAR_BIN_DIR", std::string(DKT_BIN_DIR));
  paths.sidecar_dir.reset();
  paths.interpreter_bin = "sh";
  fs::path inputs = inputs_with_colons();
  // With both options the folder wins and the file list is ignored.
  auto reply = nlohmann::json::parse(
      call("process_input_folder",
           {{"args", {{"input_dir", inputs.string()}, {"input_files", {"/nonexistent.csv"}}}}}));
  EXPECT_EQ(reply["touched_months"], nlohmann::json({"2024-01"}));
  EXPECT_EQ(reply["skipped_files"], nlohmann::json::array());
  // Two events, one for each CSV in the folder, confirm that the bogus input_files entry was not
  // used.
  EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(RealSidecars, NoBundleIsRefusedByTheProcessor) {
  // no_bundle becomes a --no-bundle argument the processor rejects, so its usage text on stderr
  // and exit status 2 come back as the command's error.
  std::string answer = call("process_input_folder", {{"args", {{"no_bundle", true}}}});
  const std::string prefix = "error: process_month.sh exited exit status: 2\nstderr:\nusage: ";
  EXPECT_EQ(answer.substr(0, prefix.size()), prefix);
  EXPECT_NE(answer.find("unrecognized arguments: --no-bundle"), std::string::npos);
}

TEST_F(RealSidecars, EditsGoThroughTheEditsTool) {
  // The edits fixture data overwrites the seeded folder, giving months with known transaction ids.
  fs::copy(fs::path(DKT_FIXTURES) / "edits" / "data", data.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  // Without update_cache the vendor's category is remembered.
  auto recat =
      nlohmann::json::parse(call("recat_transaction", {{"args",
                                                        {{"month", "2025-05"},
                                                         {"tx_id", "bmo_b36c90d1e7f24a05"},
                                                         {"category", "Groceries"},
                                                         {"subcategory", "Supermarket"}}}}));
  EXPECT_EQ(recat["ok"], true);
  // update_cache was left out of the first call and the cache was updated, which the second call
  // contrasts by passing false.
  EXPECT_EQ(recat["cache_updated"], true);
  EXPECT_EQ(recat["tx_id"], "bmo_b36c90d1e7f24a05");
  recat = nlohmann::json::parse(call("recat_transaction", {{"args",
                                                            {{"month", "2025-05"},
                                                             {"tx_id", "bmo_7c21e0a4b9d35f18"},
                                                             {"category", "Shopping"},
                                                             {"subcategory", "Clothing"},
                                                             {"update_cache", false}}}}));
  EXPECT_EQ(recat["cache_updated"], false);

  std::string deleted = call("delete_transaction",
                             {{"args", {{"month", "2025-05"}, {"tx_id", "bmo_0f3a9c51d2e47b60"}}}});
  auto deleted_value = nlohmann::json::parse(deleted);
  EXPECT_EQ(deleted_value["tx_id"], "bmo_0f3a9c51d2e47b60");
  auto month = nlohmann::json::parse(dkt::test::read_file(data / "processed" / "2025-05.json"));
  auto& txs = month["transactions"];
  auto row = std::find_if(txs.begin(), txs.end(),
                          [](const auto& tx) { return tx["id"] == "bmo_0f3a9c51d2e47b60"; });
  ASSERT_NE(row, txs.end());
  // Deleting marks the row with deleted true instead of removing it from the month file.
  EXPECT_EQ((*row)["deleted"], true);
  // Keys come out sorted at every depth, not in the tool's order.
  EXPECT_EQ(deleted, deleted_value.dump());

  // The reply is compact JSON with sorted keys, as for every edit.
  EXPECT_EQ(call("resolve_recon", {{"args", {{"month", "2025-05"}, {"issue_index", 0}}}}),
            R"({"issue_index":0,"ok":true})");

  // Only the current month may be edited. The tool's JSON refusal arrives on stderr with exit 1
  // and is wrapped as the error text.
  std::string refusal = call("delete_transaction",
                             {{"args", {{"month", "2025-04"}, {"tx_id", "bmo_4a01c3d9e2f10b77"}}}});
  EXPECT_EQ(refusal,
            "error: edits.sh exited exit status: 1\nstderr:\n"
            R"({"ok": false, "error": "edits only allowed on current month (2025-05); got )"
            R"(2025-04"})"
            "\n");
}

TEST_F(RealSidecars, AnEditWaitingForTheDataFolderIsToldToTheWindowWhileItWaits) {
  fs::copy(fs::path(DKT_FIXTURES) / "edits" / "data", data.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // This test process takes the lock under the processor's name, so the expected wait message
  // names this process's pid.
  const std::string holder = "dkt-process_month (pid " + std::to_string(getpid()) + ")";
  const std::vector<std::pair<std::string, nlohmann::json>> edits = {
      {"recat_transaction",
       {{"month", "2025-05"},
        {"tx_id", "bmo_b36c90d1e7f24a05"},
        {"category", "Groceries"},
        {"subcategory", "Supermarket"}}},
      {"delete_transaction", {{"month", "2025-05"}, {"tx_id", "bmo_0f3a9c51d2e47b60"}}},
      {"resolve_recon", {{"month", "2025-05"}, {"issue_index", 0}}},
  };
  for (const auto& [name, args] : edits) {
    SCOPED_TRACE(name);
    // A fresh lock for each command. The window's release drops it when the window is told of the
    // wait, which lets the edit go on.
    auto held = std::make_unique<dkt::FolderLock>(data.path(), "dkt-process_month");
    WindowThatReleases window;
    window.release = [&] { held.reset(); };
    tell_folder_waits_to(&window);
    const std::string answer = call(name, {{"args", args}});
    tell_folder_waits_to(nullptr);
    // Only a wait told while the tool still waited lets the folder go in time.
    ASSERT_EQ(held, nullptr) << answer;
    EXPECT_EQ(nlohmann::json::parse(answer)["ok"], true) << answer;
    // Exactly one wait must have been told, naming the holder.
    expect_one_wait_for(window, holder);
  }
}

TEST_F(RealSidecars, CommandsNeedADataFolder) {
  use_settings(std::nullopt);
  for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"process_input_folder", nlohmann::json::object()},
           {"delete_transaction", {{"month", "2025-05"}, {"tx_id", "x"}}},
           {"resolve_recon", {{"month", "2025-05"}, {"issue_index", -1}}}}) {
    // Each listed command gets the same refusal when the settings name no data folder.
    EXPECT_EQ(call(name, {{"args", args}}), "error: data folder not set yet") << name;
  }
}
