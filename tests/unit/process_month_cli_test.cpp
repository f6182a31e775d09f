/*
 * Runs the dkt-process_month program as a child process against a temporary data folder and checks
 * its exit status, its output and the files it leaves behind. SetUp seeds a fresh folder for each
 * test, and run() puts the program path first and points DKT_DATA_DIR at that folder. Most checks
 * read the last stdout line, a JSON summary with ok, touched_months, skipped_files, notes and
 * error. A failure inside processing still exits with status 0 and shows up only in that line,
 * while a rejected command line exits with 2 and prints nothing on stdout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "processing/errors.hpp"
#include "support/run_program.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;

class ProcessMonthCli : public ::testing::Test {
 protected:
  // The TempDir member is built before SetUp runs, so its path already exists and every test
  // starts from its own copy of the seed files.
  void SetUp() override { test::seed_data_folder(data.path()); }
  test::ProgramRun run(std::vector<std::string> args) {
    args.insert(args.begin(), test::bin("dkt-process_month"));
    // DKT_DATA_DIR is the only variable set here, and it ties the run to this test's folder.
    return test::run_program(args, {{"DKT_DATA_DIR", data.path().string()}});
  }
  test::TempDir data;
};

TEST_F(ProcessMonthCli, ResultLineEscapesNonAscii) {
  test::write_file(data / "raw/2025-04/relevé.csv", "nothing a loader knows\n");
  auto r = run({"2025-04"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::last_line(r.out),
            R"({"ok": true, "touched_months": [], "skipped_files": [{"file": "relev\u00e9.csv", )"
            R"("reason": "not a recognised statement format"}], "notes": [], "error": null})");
  // A PROGRESS line holds the file's index, the total count and the file name, here 1 of 1.
  EXPECT_NE(r.out.find("PROGRESS:1:1:relevé.csv\n"), std::string::npos);
  EXPECT_NE(r.out.find("[warn] no transactions found under " + (data / "raw/2025-04").string()),
            std::string::npos);
  EXPECT_TRUE(fs::exists(data / "dashboard_data.json"));
}

TEST_F(ProcessMonthCli, TemporaryFilesOfKilledWritesAreNeitherReadNorKept) {
  const std::string plaid =
      R"({"item_id": "i", "accounts": [], "added": [{"transaction_id": "t", "date": )"
      R"("2025-04-02", "name": "LEFT OVER", "amount": 5.0, "account_id": "a"}], "modified": []})";
  // Ours, and one of an earlier build's, which may as well be the user's and stays.
  test::write_file(data / "raw/2025-04/plaid_i_20250402T000000Z.json.dkt-Ab3dE9.tmp", plaid);
  // This half-written month carries the program's own temporary suffix, so it must never reach
  // dashboard_data.json.
  test::write_file(data / "processed/2025-03.json.dkt-x1Y2z3.tmp", R"({"month": "2025-03")");
  // A bare .json.tmp does not match the program's pattern, so it must survive unread and
  // unchanged.
  test::write_file(data / "raw/2025-04/plaid_i_20250401T000000Z.json.tmp", plaid);
  test::write_file(data / "raw/2025-04/s.csv",
                   "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
                   "04/03/2025,04/03/2025,CORNER STORE,Shopping,Sale,-3.00,\n");
  auto r = run({"2025-04"});
  EXPECT_EQ(test::last_line(r.out),
            R"({"ok": true, "touched_months": ["2025-04"], "skipped_files": [], "notes": [], )"
            R"("error": null})");
  const std::string month = test::read_file(data / "processed/2025-04.json");
  // Both plaid temporaries hold LEFT OVER, so its absence shows that neither .tmp file was loaded,
  // while the CSV was.
  EXPECT_EQ(month.find("LEFT OVER"), std::string::npos);
  EXPECT_NE(month.find("CORNER STORE"), std::string::npos);
  EXPECT_EQ(test::read_file(data / "dashboard_data.json").find("2025-03"), std::string::npos);
  // After the run, the only .tmp file anywhere under the folder must be the bare one.
  std::vector<std::string> temporaries;
  for (const auto& e : fs::recursive_directory_iterator(data.path()))
    if (e.path().extension() == ".tmp") temporaries.push_back(e.path().filename());
  EXPECT_EQ(temporaries, std::vector<std::string>{"plaid_i_20250401T000000Z.json.tmp"});
  EXPECT_EQ(test::read_file(data / "raw/2025-04/plaid_i_20250401T000000Z.json.tmp"), plaid);
}

TEST_F(ProcessMonthCli, MissingTaxonomyFailsTheRunWithStatusZero) {
  // Without the taxonomy, processing raises. The error text follows Python's FileNotFoundError
  // wording with the full path, and the status stays 0.
  fs::remove(data / "categories.json");
  auto r = run({"2025-04"});
  EXPECT_EQ(r.status, 0);
  const std::string path = (data / "categories.json").string();
  EXPECT_EQ(test::last_line(r.out),
            R"({"ok": false, "touched_months": [], "skipped_files": [], "notes": [], )"
            R"("error": "FileNotFoundError: [Errno 2] No such file or directory: ')" +
                path + R"('"})");
  EXPECT_NE(r.out.find("[fatal] process() raised: FileNotFoundError: "), std::string::npos);
  EXPECT_NE(r.err.find("FileNotFoundError"), std::string::npos);
}

// Every document under `folder` with its bytes; the lock a run leaves is none.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // Keys are paths relative to the folder. Directories are skipped, so only file contents are
    // compared.
    const std::string name = fs::relative(e.path(), folder);
    if (e.is_regular_file() && name != ".dkt-lock") files[name] = test::read_file(e.path());
  }
  return files;
}

TEST_F(ProcessMonthCli, ADamagedSettingsDocumentIsNamedAndNothingIsWritten) {
  const fs::path seed = fs::path(DKT_SOURCE_DIR) / "seed";
  auto seed_text = [&](const std::string& name) { return test::read_file(seed / name); };
  struct Case {
    std::string file;
    std::string text;
    std::string what;
  } cases[] = {
      {"portals.json", "", "empty file"},
      {"portals.json", seed_text("portals.json").substr(0, 400),
       "cut short: Unterminated string starting at: line 8 column 26 (char 399)"},
      // What a crash can leave: the file's length, but zeros where its text should be.
      {"portals.json", std::string(715, '\0'), "Expecting value: line 1 column 1 (char 0)"},
      {"categories.json", "\n", "empty file"},
      {"categories.json", seed_text("categories.json").substr(0, 2048),
       "cut short: Unterminated string starting at: line 63 column 15 (char 2044)"},
      {"categories.json", seed_text("categories.json") + "}\n",
       "Extra data: line 84 column 1 (char 2552)"},
      {"category_cache.json", "", "empty file"},
      {"category_cache.json", seed_text("category_cache.json").substr(0, 4096),
       "cut short: Unterminated string starting at: line 47 column 5 (char 4091)"},
      {"category_cache.json", "vendors: {}\n", "Expecting value: line 1 column 1 (char 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.what);
    // Each case first restores all three settings files from the seed, so only the file named by
    // the case is damaged.
    for (const char* name : {"portals.json", "categories.json", "category_cache.json"})
      test::write_file(data / name, seed_text(name));
    test::write_file(data / c.file, c.text);
    test::write_file(data / "raw/2025-04/s.csv",
                     "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
                     "04/03/2025,04/03/2025,CORNER STORE,Shopping,Sale,-3.00,\n");
    // The snapshot is taken after the inputs are written, so the equality check below proves the
    // run created, changed or deleted nothing.
    const auto before = folder_bytes(data.path());
    auto r = run({"2025-04"});
    // The reason in brackets gives the decoder's line, column and character offset. Cut-short text
    // adds a "cut short:" prefix, and an empty or blank-line file is reported as "empty file".
    const std::string error = "JSONDecodeError: " + c.file + " is not valid JSON (" + c.what + ")";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::last_line(r.out),
              R"({"ok": false, "touched_months": [], "skipped_files": [], "notes": [], )"
              R"("error": ")" +
                  error + R"("})");
    EXPECT_NE(r.out.find("[fatal] process() raised: " + error + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(folder_bytes(data.path()), before);
  }
}

TEST_F(ProcessMonthCli, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--no-bundle"}, "error: unrecognized arguments: --no-bundle"},
      {{"2025-04", "2025-05"}, "error: unrecognized arguments: 2025-05"},
      {{"--input-dir"}, "error: argument --input-dir: expected one argument"},
      {{"--input", "x"}, "error: ambiguous option: --input"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // A bad command line exits with 2, leaves stdout empty and starts stderr with the usage line.
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    // rfind with position 0 checks only for a match at the start, which makes it a prefix test.
    EXPECT_EQ(r.err.rfind("usage: dkt-process_month ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // --help is the exception: it exits with 0 and prints its text on stdout.
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Process raw statement files into per-month JSON."), std::string::npos);
}

TEST_F(ProcessMonthCli, InputFilesWinOverTheFolderAndRepeatsCountOnce) {
  test::write_file(data / "in/a.csv", "x\n");
  test::write_file(data / "other/b.csv", "x\n");
  const std::string a = (data / "in/a.csv").string();
  // The same file is given in both the spaced and the = form. Since an input file is given, the
  // --input-dir folder must be ignored entirely.
  auto r = run({"--input-dir", (data / "other").string(), "--input-file", a, "--input-file=" + a});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("PROGRESS:1:1:a.csv\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("b.csv"), std::string::npos);
  // With input files, the warning counts those files instead of naming a folder.
  EXPECT_NE(r.out.find("[warn] no transactions found under 1 input file(s).\n"), std::string::npos);
}

}  // namespace
}  // namespace dkt
