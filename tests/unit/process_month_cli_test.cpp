#include <gtest/gtest.h>

#include <filesystem>

#include "processing/errors.hpp"
#include "support/run_program.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;

class ProcessMonthCli : public ::testing::Test {
 protected:
  void SetUp() override { test::seed_data_folder(data.path()); }
  test::ProgramRun run(std::vector<std::string> args) {
    args.insert(args.begin(), test::bin("dkt-process_month"));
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
  test::write_file(data / "processed/2025-03.json.dkt-x1Y2z3.tmp", R"({"month": "2025-03")");
  test::write_file(data / "raw/2025-04/plaid_i_20250401T000000Z.json.tmp", plaid);
  test::write_file(data / "raw/2025-04/s.csv",
                   "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
                   "04/03/2025,04/03/2025,CORNER STORE,Shopping,Sale,-3.00,\n");
  auto r = run({"2025-04"});
  EXPECT_EQ(test::last_line(r.out),
            R"({"ok": true, "touched_months": ["2025-04"], "skipped_files": [], "notes": [], )"
            R"("error": null})");
  const std::string month = test::read_file(data / "processed/2025-04.json");
  EXPECT_EQ(month.find("LEFT OVER"), std::string::npos);
  EXPECT_NE(month.find("CORNER STORE"), std::string::npos);
  EXPECT_EQ(test::read_file(data / "dashboard_data.json").find("2025-03"), std::string::npos);
  std::vector<std::string> temporaries;
  for (const auto& e : fs::recursive_directory_iterator(data.path()))
    if (e.path().extension() == ".tmp") temporaries.push_back(e.path().filename());
  EXPECT_EQ(temporaries, std::vector<std::string>{"plaid_i_20250401T000000Z.json.tmp"});
  EXPECT_EQ(test::read_file(data / "raw/2025-04/plaid_i_20250401T000000Z.json.tmp"), plaid);
}

TEST_F(ProcessMonthCli, MissingTaxonomyFailsTheRunWithStatusZero) {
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
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err.rfind("usage: dkt-process_month ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Process raw statement files into per-month JSON."), std::string::npos);
}

TEST_F(ProcessMonthCli, InputFilesWinOverTheFolderAndRepeatsCountOnce) {
  test::write_file(data / "in/a.csv", "x\n");
  test::write_file(data / "other/b.csv", "x\n");
  const std::string a = (data / "in/a.csv").string();
  auto r = run({"--input-dir", (data / "other").string(), "--input-file", a, "--input-file=" + a});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("PROGRESS:1:1:a.csv\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("b.csv"), std::string::npos);
  EXPECT_NE(r.out.find("[warn] no transactions found under 1 input file(s).\n"), std::string::npos);
}

}  // namespace
}  // namespace dkt
