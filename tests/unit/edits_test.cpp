// Golden runs of dkt-edits as a child process on copies of a small data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "processing/storage/folder_lock.hpp"
#include "processing/storage/temp_names.hpp"
#include "support/run_program.hpp"

namespace {

namespace fs = std::filesystem;
using dkt::test::read_file;
using dkt::test::write_file;
using Json = nlohmann::ordered_json;
using Outcome = dkt::test::ProgramRun;

// The month every case edits; the guard treats it as current because "2025-05.json" is the last
// month file name in the fixture's processed folder.
const std::string kMay = "2025-05";
const std::string kCoffee = "bmo_0f3a9c51d2e47b60";
const std::string kLoblaws = "bmo_7c21e0a4b9d35f18";
const std::string kNoVendor = "bmo_e5047a9b3c1d6f28";
const std::string kDeleted = "bmo_b36c90d1e7f24a05";

// Printed on standard output before the result line of every successful edit; "2 months" is the
// April and May documents of the fixture.
const std::string kBundleLine = "[ok] refreshed dashboard_data.json (2 months)\n";
// Summary of the untouched May fixture: expense_total 66.5 is 4.5 + 25.0 + 25.0 + 12.0, and the
// count of 5 is unchanged by deleting the row already marked deleted.
const std::string kFixtureSummary =
    R"({"income_total": 1000.0, "expense_total": 66.5, "by_category": {"Restaurants": 4.5, )"
    R"("Groceries": 25.0, "Shopping": 25.0, "Uncategorized": 12.0}, "by_subcategory": )"
    R"({"Restaurants / Coffee Shop": 4.5, "Groceries / Supermarket": 25.0, )"
    R"("Shopping / Online": 25.0, "Uncategorized / Needs Review": 12.0}, )"
    R"("transaction_count": 5})";
const std::string kRecatSummary =
    R"({"income_total": 1000.0, "expense_total": 66.5, "by_category": {"Groceries": 29.5, )"
    R"("Shopping": 25.0, "Uncategorized": 12.0}, "by_subcategory": {"Groceries / Bakery": 4.5, )"
    R"("Groceries / Supermarket": 25.0, "Shopping / Online": 25.0, )"
    R"("Uncategorized / Needs Review": 12.0}, "transaction_count": 5})";

// Runs the dkt-edits binary against a private copy of the fixture data folder and reads back what
// it stored; tests compare snapshots taken before and after a run.
class EditsTool : public ::testing::Test {
 protected:
  // Every test starts on its own copy, so one test's writes never reach another.
  void SetUp() override { fresh(); }

  // A new copy of the fixture folder; table cases start from it one by one.
  void fresh() {
    // Assigning a new TempDir replaces the previous one, so data_ points into a folder no earlier
    // case has touched.
    tmp_ = std::make_unique<dkt::test::TempDir>();
    data_ = tmp_->path() / "data";
    // The whole fixture tree, processed months and caches included, is copied so the tool can
    // rewrite it freely.
    fs::copy(fs::path(DKT_FIXTURES) / "edits" / "data", data_, fs::copy_options::recursive);
  }

  Outcome edits(std::vector<std::string> args) {
    // The binary path goes first as argv[0]; DKT_DATA_DIR points the tool at the copy rather than
    // any real data folder.
    args.insert(args.begin(), dkt::test::bin("dkt-edits"));
    return dkt::test::run_program(args, {{"DKT_DATA_DIR", data_.string()}});
  }

  // The same run with files limited to `bytes` (a write beyond fails, the process lives on).
  Outcome edits_with_file_limit(size_t bytes, std::vector<std::string> args) {
    // `ulimit -f` counts 512-byte blocks, so 512 bytes becomes 1 block; ignoring SIGXFSZ makes an
    // oversized write fail with an error instead of killing the process. With `sh -c`, the binary
    // path that follows becomes $0 and the edit arguments become $@, which `exec` then runs.
    args.insert(args.begin(),
                {"/bin/sh", "-c",
                 "ulimit -f " + std::to_string(bytes / 512) + "; trap '' XFSZ; exec \"$0\" \"$@\"",
                 dkt::test::bin("dkt-edits")});
    // Same environment as edits(), so the only difference between the two runs is the file size
    // limit.
    return dkt::test::run_program(args, {{"DKT_DATA_DIR", data_.string()}});
  }

  // Every document of the data folder and its bytes: neither the lock file nor what a killed
  // write left (which the next writer clears) is one.
  std::map<std::string, std::string> snapshot() {
    // Keyed by path relative to the folder, so two snapshots compare equal regardless of the order
    // the directory is walked in.
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(data_)) {
      const std::string name = e.path().filename().native();
      // The lock file and leftovers of interrupted writes are skipped, because a run may create or
      // clear them without changing any document.
      if (e.is_regular_file() && name != dkt::kLockFileName && !dkt::is_temp_leftover(name))
        files[fs::relative(e.path(), data_).string()] = read_file(e.path());
    }
    return files;
  }

  // No rewrite may leave its temporary file behind.
  void expect_no_temporaries() {
    // Covers temporaries in every subfolder; a name such as "2025-05.json.dkt-abc123.tmp" still
    // has the extension ".tmp".
    for (auto& e : fs::recursive_directory_iterator(data_))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }

  // Paths are relative to the copied data folder.
  std::string file(const std::string& rel) { return read_file(data_ / rel); }
  Json json(const std::string& rel) { return Json::parse(file(rel)); }
  // Golden files live beside the fixture data and are never copied, so runs cannot change them.
  std::string expected(const std::string& name) {
    return read_file(fs::path(DKT_FIXTURES) / "edits" / "expected" / name);
  }
  // The May document as the tool left it on disk, reparsed on every call.
  Json month() { return json("processed/2025-05.json"); }
  // Returns the first row whose id matches, or null JSON when none does, so later field checks
  // fail rather than throw.
  Json tx(const std::string& id) {
    Json doc = month();
    for (auto& t : doc["transactions"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  // A change to the stored May document made before the run.
  void edit_may(const std::function<void(Json&)>& change) {
    // The document is rewritten with two-space indentation, so its bytes may differ from the
    // fixture; callers take their snapshot after this change.
    Json doc = month();
    change(doc);
    write_file(data_ / "processed/2025-05.json", doc.dump(2));
  }

  // Owns the temporary folder; data_ is only valid while it lives.
  std::unique_ptr<dkt::test::TempDir> tmp_;
  fs::path data_;
};

// Argument lists are built as plain strings so tests can also pass malformed months and ids.
std::vector<std::string> delete_args(const std::string& month, const std::string& id) {
  return {"delete", "--month", month, "--tx-id", id};
}
// recat_args fixes the layout: args[4] is the id, args[6] the category and args[8] the
// subcategory, which RecatMovesSummaryAndUpdatesCacheOnlyWhenAsked reads back.
std::vector<std::string> recat_args(const std::string& id, const std::string& category,
                                    const std::string& sub, bool update_cache) {
  std::vector<std::string> a = {"recat",  "--month",       kMay, "--tx-id", id, "--category",
                                category, "--subcategory", sub};
  if (update_cache) a.push_back("--update-cache");
  return a;
}
// The index is text so that rejected forms such as "0x1" and accepted ones such as "+0" can both
// be passed through.
std::vector<std::string> resolve_args(const std::string& month, const std::string& index) {
  return {"resolve-recon", "--month", month, "--issue-index", index};
}

// The message is pasted in unescaped, so this only matches messages that need no JSON escaping.
std::string error_line(const std::string& message) {
  return R"({"ok": false, "error": ")" + message + "\"}\n";
}

TEST_F(EditsTool, MonthGuardRefusesOnStandardErrorAndChangesNothing) {
  // The guard names the latest month file in parentheses and echoes the month exactly as it was
  // given.
  const std::string older = "edits only allowed on current month (2025-05); got 2025-04";
  // Answered whenever the processed folder holds no month document, whether the folder is empty,
  // missing or holds only other files.
  const std::string none = "no processed months exist";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::vector<std::string> args;
    std::string message;
  };
  auto nothing = [](const fs::path&) {};
  // "zz.json" sorts after "2025-05.json", so "zz" becomes the current month and the May edit is
  // refused.
  auto stray = [](const fs::path& d) { write_file(d / "processed/zz.json", "{}"); };
  // The folder exists but holds nothing.
  auto empty = [](const fs::path& d) {
    fs::remove_all(d / "processed");
    fs::create_directory(d / "processed");
  };
  // Without the folder at all, the answer is the same as for an empty one.
  auto missing = [](const fs::path& d) { fs::remove_all(d / "processed"); };
  const std::vector<Case> cases = {
      {"delete older", nothing, delete_args("2025-04", "bmo_4a01c3d9e2f10b77"), older},
      {"recat older",
       nothing,
       {"recat", "--month", "2025-04", "--tx-id", "bmo_4a01c3d9e2f10b77", "--category", "X",
        "--subcategory", "Y", "--update-cache"},
       older},
      {"resolve older", nothing, resolve_args("2025-04", "0"), older},
      {"unpadded month", nothing, delete_args("2025-5", kCoffee),
       "edits only allowed on current month (2025-05); got 2025-5"},
      {"stray file is latest", stray, delete_args(kMay, kCoffee),
       "edits only allowed on current month (zz); got 2025-05"},
      // "2025-05-.json" sorts before "2025-05.json": whole names decide, not the stems.
      {"name order", [](const fs::path& d) { write_file(d / "processed/2025-05-.json", "{}"); },
       delete_args("2025-05-", kCoffee),
       "edits only allowed on current month (2025-05); got 2025-05-"},
      {"path outside the folder", nothing, delete_args("../processed/2025-05", kCoffee),
       "edits only allowed on current month (2025-05); got ../processed/2025-05"},
      {"empty folder delete", empty, delete_args(kMay, kCoffee), none},
      {"empty folder recat", empty, recat_args(kCoffee, "A", "B", true), none},
      {"empty folder resolve", empty, resolve_args(kMay, "0"), none},
      {"missing folder", missing, delete_args(kMay, kCoffee), none},
      {"only other files",
       [](const fs::path& d) {
         // Neither a leftover ".json.tmp" nor a ".txt" file counts as a month.
         fs::remove_all(d / "processed");
         write_file(d / "processed/2025-05.json.tmp", "{}");
         write_file(d / "processed/notes.txt", "x");
       },
       resolve_args(kMay, "0"), none},
  };
  // Each case gets a fresh copy before its setup, so stray files from one case cannot change the
  // latest month seen by the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.setup(data_);
    // Taken after setup, so files the setup wrote are part of the baseline.
    auto before = snapshot();
    Outcome r = edits(c.args);
    // Guard refusals exit with status 1 and report on standard error, unlike unknown rows, which
    // answer with status 0 on standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_line(c.message));
    EXPECT_EQ(snapshot(), before);
  }
}

// A rejected command line answers with the usage and an error on standard error (status 2),
// a call for help with the usage alone on standard output (status 0); neither touches a file.
TEST_F(EditsTool, RejectedCommandLinesAndHelpAnswerWithTheUsage) {
  // Non-help cases must be rejected; help is the only case that succeeds.
  struct Case {
    std::vector<std::string> args;
    bool help = false;
  };
  // Malformed indexes ("x", "1.5", "", "-", "0x1") are rejected as usage errors, while "-1" and
  // oversized numbers parse and get "out of range" in the next test.
  const std::vector<Case> cases = {
      {{}},
      {{"undo", "--month", kMay}},
      {{"delete", "--month", kMay}},
      {{"delete", "--tx-id", kCoffee}},
      {{"delete", "--month", kMay, "--tx-id", kCoffee, "--colour", "red"}},
      {{"delete", "--month", kMay, "--tx-id", kCoffee, "--update-cache"}},
      {{"delete", "--month", kMay, "--tx-id", kCoffee, "extra"}},
      {{"recat", "--month", kMay, "--tx-id", kCoffee, "--category", "Groceries"}},
      {{"recat", "--month", kMay, "--tx-id", kCoffee, "--category", "A", "--subcategory"}},
      {{"recat", "--month", kMay, "--tx-id", kCoffee, "--category", "A", "--subcategory", "B",
        "--update-cache=yes"}},
      {resolve_args(kMay, "x")},
      {resolve_args(kMay, "1.5")},
      {resolve_args(kMay, "")},
      {resolve_args(kMay, "-")},
      {resolve_args(kMay, "0x1")},
      {{"resolve-recon", "--month", kMay}},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"recat", "--month", kMay, "--help"}, true},
      {{"delete", "-h", "--tx-id", kCoffee}, true},
  };
  // No fresh() here: none of these runs may write, and the snapshot check proves it.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto before = snapshot();
    Outcome r = edits(c.args);
    // Help goes to standard output and errors to standard error; the other stream must stay empty.
    const std::string& usage = c.help ? r.out : r.err;
    EXPECT_EQ(r.status, c.help ? 0 : 2);
    EXPECT_EQ(c.help ? r.err : r.out, "");
    // rfind with position 0 only matches at the very start, so the usage must open the output.
    EXPECT_EQ(usage.rfind("usage: dkt-edits delete --month M --tx-id ID\n", 0), 0u) << usage;
    EXPECT_NE(usage.find("dkt-edits resolve-recon --month M --issue-index N\n"), std::string::npos);
    // The error line is present exactly when the run was not a call for help.
    EXPECT_EQ(usage.find("\ndkt-edits: error: ") != std::string::npos, !c.help) << usage;
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(EditsTool, DeleteSavesMonthAndBundleAndKeepsReconciliation) {
  // The Loblaws row carries Groceries 25.0: expense drops 66.5 - 25.0 = 41.5, Groceries disappears
  // and the count falls from 5 to 4.
  Outcome r = edits(delete_args(kMay, kLoblaws));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kBundleLine + R"({"ok": true, "tx_id": ")" + kLoblaws +
                       R"(", "summary": {"income_total": 1000.0, "expense_total": 41.5, )"
                       R"("by_category": {"Restaurants": 4.5, "Shopping": 25.0, )"
                       R"("Uncategorized": 12.0}, "by_subcategory": {"Restaurants / Coffee )"
                       R"(Shop": 4.5, "Shopping / Online": 25.0, "Uncategorized / Needs )"
                       R"(Review": 12.0}, "transaction_count": 4}})"
                       "\n");
  // Byte for byte: unknown keys kept in place, non-ASCII unescaped, the issue still open.
  EXPECT_EQ(file("processed/2025-05.json"), expected("after_delete_2025-05.json"));
  // The bundle holds the category list and every month, oldest first, each equal to its stored
  // document.
  Json bundle = json("dashboard_data.json");
  EXPECT_EQ(bundle["categories"], json("categories.json"));
  ASSERT_EQ(bundle["months"].size(), 2u);
  EXPECT_EQ(bundle["months"][0], json("processed/2025-04.json"));
  EXPECT_EQ(bundle["months"][1], month());
  // Checked after the month and bundle have both been rewritten.
  expect_no_temporaries();

  // Again on the now deleted row: still done, same summary, same document.
  Outcome again = edits(delete_args(kMay, kLoblaws));
  // A repeated delete prints the bundle line and the same result again rather than an error.
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(file("processed/2025-05.json"), expected("after_delete_2025-05.json"));
}

// The bundle's months are read on helper threads; where none can be started, the edit makes
// the same bundle on its own thread.
TEST_F(EditsTool, AnEditWhereNoThreadCanBeStartedSavesTheSameMonthAndBundle) {
  // A sanitizer's runtime would refuse to come after the preloaded library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The preloaded library makes thread creation fail. ASAN_OPTIONS gets the new option appended
  // after a ':' only when it already has content, so unset gives "verify_asan_link_order=0" and
  // "a=1" gives "a=1:verify_asan_link_order=0".
  const Outcome alone = dkt::test::run_program(
      {dkt::test::bin("dkt-edits"), "delete", "--month", kMay, "--tx-id", kLoblaws},
      {{"DKT_DATA_DIR", data_.string()},
       {"LD_PRELOAD", DKT_THREADS_FAIL},
       {"ASAN_OPTIONS",
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"}});
  EXPECT_EQ(alone.status, 0) << alone.err;
  // Saved before fresh() replaces the folder, then compared with a normal run on a new copy.
  const auto without_threads = snapshot();
  fresh();
  const Outcome r = edits(delete_args(kMay, kLoblaws));
  EXPECT_EQ(alone.out, r.out);
  EXPECT_EQ(without_threads, snapshot());
  EXPECT_EQ(file("processed/2025-05.json"), expected("after_delete_2025-05.json"));
}

TEST_F(EditsTool, DeletingAnAlreadyDeletedRowKeepsTheSummary) {
  // This row is already marked deleted, so the stored summary and the flag stay as they were.
  Outcome r = edits(delete_args(kMay, kDeleted));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBundleLine + R"({"ok": true, "tx_id": ")" + kDeleted + R"(", "summary": )" +
                       kFixtureSummary + "}\n");
  EXPECT_EQ(tx(kDeleted)["deleted"], true);
}

TEST_F(EditsTool, RecatMovesSummaryAndUpdatesCacheOnlyWhenAsked) {
  // The entry the fixture cache holds for "tim hortons" before any run.
  const std::string seed_coffee =
      R"({"category": "Restaurants", "subcategory": "Coffee Shop", "source": "seed"})";
  const std::string zehrs =
      R"({"category": "Groceries", "subcategory": "Supermarket", "source": "llm"})";
  // A longer cached key that contains the row's key: the row's own key is the one stored.
  const std::string superstore =
      R"({"category": "Groceries", "subcategory": "Supermarket", "source": "seed"})";
  // result is the JSON line printed after the bundle line.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string result;
    // "vendors" as stored afterwards, one-line; empty when the file must stay byte-identical.
    std::string vendors;
  };
  // In "new key appended", the Loblaws row moves only within Groceries, so by_category is
  // unchanged while Supermarket 25.0 becomes Bakery. In "empty vendor key", Shopping becomes 25.0
  // + 12.0 = 37.0, and cache_updated stays false despite --update-cache.
  const std::vector<Case> cases = {
      {"no cache update asked", recat_args(kCoffee, "Groceries", "Bakery", false),
       R"({"ok": true, "tx_id": ")" + kCoffee + R"(", "summary": )" + kRecatSummary +
           R"(, "cache_updated": false})",
       ""},
      {"existing key replaced in place", recat_args(kCoffee, "Groceries", "Bakery", true),
       R"({"ok": true, "tx_id": ")" + kCoffee + R"(", "summary": )" + kRecatSummary +
           R"(, "cache_updated": true})",
       R"({"tim hortons": {"category": "Groceries", "subcategory": "Bakery", "source": "user"}, )"
       R"("zehrs": )" +
           zehrs + R"(, "loblaws superstore": )" + superstore + "}"},
      {"new key appended", recat_args(kLoblaws, "Groceries", "Bakery", true),
       R"({"ok": true, "tx_id": ")" + kLoblaws +
           R"(", "summary": {"income_total": 1000.0, "expense_total": 66.5, "by_category": )"
           R"({"Restaurants": 4.5, "Groceries": 25.0, "Shopping": 25.0, "Uncategorized": 12.0}, )"
           R"("by_subcategory": {"Restaurants / Coffee Shop": 4.5, "Groceries / Bakery": 25.0, )"
           R"("Shopping / Online": 25.0, "Uncategorized / Needs Review": 12.0}, )"
           R"("transaction_count": 5}, "cache_updated": true})",
       R"({"tim hortons": )" + seed_coffee + R"(, "zehrs": )" + zehrs +
           R"(, "loblaws superstore": )" + superstore +
           R"(, "loblaws": {"category": "Groceries", "subcategory": "Bakery", "source": "user"}})"},
      {"empty vendor key", recat_args(kNoVendor, "Shopping", "Online", true),
       R"({"ok": true, "tx_id": ")" + kNoVendor +
           R"(", "summary": {"income_total": 1000.0, "expense_total": 66.5, "by_category": )"
           R"({"Restaurants": 4.5, "Groceries": 25.0, "Shopping": 37.0}, "by_subcategory": )"
           R"({"Restaurants / Coffee Shop": 4.5, "Groceries / Supermarket": 25.0, )"
           R"("Shopping / Online": 37.0}, "transaction_count": 5}, "cache_updated": false})",
       ""},
      {"any text, non-ASCII escaped on the line", recat_args(kCoffee, "Café", "Thé ☕", true),
       R"({"ok": true, "tx_id": ")" + kCoffee +
           R"(", "summary": {"income_total": 1000.0, "expense_total": 66.5, "by_category": )"
           R"({"Caf\u00e9": 4.5, "Groceries": 25.0, "Shopping": 25.0, "Uncategorized": 12.0}, )"
           R"("by_subcategory": {"Caf\u00e9 / Th\u00e9 \u2615": 4.5, "Groceries / )"
           R"(Supermarket": 25.0, "Shopping / Online": 25.0, "Uncategorized / Needs Review": )"
           R"(12.0}, "transaction_count": 5}, "cache_updated": true})",
       R"({"tim hortons": {"category": "Café", "subcategory": "Thé ☕", "source": "user"}, )"
       R"("zehrs": )" +
           zehrs + R"(, "loblaws superstore": )" + superstore + "}"},
  };
  // Each case reads the cache again after fresh(), so the byte comparison uses the fixture's own
  // bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::string cache_before = file("category_cache.json");
    Outcome r = edits(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBundleLine + c.result + "\n");
    // Reads the edited row back by the id in args[4] and checks the category and subcategory the
    // tool was given.
    Json changed = tx(c.args[4]);
    EXPECT_EQ(changed["category"], c.args[6]);
    EXPECT_EQ(changed["subcategory"], c.args[8]);
    // An empty vendors string means the cache file must not be rewritten at all.
    if (c.vendors.empty()) {
      EXPECT_EQ(file("category_cache.json"), cache_before);
    } else {
      Json cache = json("category_cache.json");
      // Both sides are dumped from ordered_json, so key order counts: a replaced key keeps its
      // place and a new key comes last.
      EXPECT_EQ(cache["vendors"].dump(), Json::parse(c.vendors).dump());
      // The rest of the cache document survives the rewrite, in its order.
      EXPECT_EQ(cache.begin().key(), "_meta");
      EXPECT_EQ(cache["local_note"], "kept");
    }
    // Index 1 is May, the newer of the two months, and must match what was saved.
    EXPECT_EQ(json("dashboard_data.json")["months"][1], month());
    expect_no_temporaries();
  }
}

TEST_F(EditsTool, RecatDocumentGolden) {
  Outcome r = edits(recat_args(kCoffee, "Groceries", "Bakery", false));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(file("processed/2025-05.json"), expected("after_recat_2025-05.json"));
}

TEST_F(EditsTool, ResolveReconMarksIssueAndKeepsSummary) {
  // Index 0 is the fixture's only reconciliation issue.
  Outcome r = edits(resolve_args(kMay, "0"));
  EXPECT_EQ(r.status, 0);
  // The result carries only the index, not a summary.
  EXPECT_EQ(r.out, kBundleLine + R"({"ok": true, "issue_index": 0})" + "\n");
  Json doc = month();
  EXPECT_EQ(doc["reconciliation"][0]["status"], "resolved");
  // Resolving an issue leaves the summary exactly as in the fixture.
  EXPECT_EQ(doc["summary"].dump(), Json::parse(kFixtureSummary).dump());
  EXPECT_EQ(json("dashboard_data.json")["months"][1], doc);
  // Resolving it again is still done.
  EXPECT_EQ(edits(resolve_args(kMay, "+0")).out, r.out);
}

TEST_F(EditsTool, NoSuchRowOrIssueAnswersOnStandardOutputAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(Json&)> setup;
    std::vector<std::string> args;
    std::string error;
  };
  auto none = [](Json&) {};
  // "1" is out of range because the fixture has one issue; a number beyond any machine integer is
  // still parsed as an index instead of being rejected as usage.
  const std::vector<Case> cases = {
      {"delete unknown id", none, delete_args(kMay, "bmo_0000000000000000"), "tx not found"},
      {"delete id of another month", none, delete_args(kMay, "bmo_4a01c3d9e2f10b77"),
       "tx not found"},
      {"recat unknown id", none, recat_args("nope", "A", "B", true), "tx not found"},
      {"no transactions member", [](Json& d) { d.erase("transactions"); },
       delete_args(kMay, kCoffee), "tx not found"},
      {"index -1", none, resolve_args(kMay, "-1"), "issue_index out of range"},
      {"index equal to count", none, resolve_args(kMay, "1"), "issue_index out of range"},
      {"index beyond any machine integer", none, resolve_args(kMay, "99999999999999999999999"),
       "issue_index out of range"},
      {"no reconciliation member", [](Json& d) { d.erase("reconciliation"); },
       resolve_args(kMay, "0"), "issue_index out of range"},
  };
  // Each case edits its own fresh copy, so one case's setup never reaches another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The snapshot follows this rewrite, so its reformatting is part of the baseline.
    edit_may(c.setup);
    auto before = snapshot();
    Outcome r = edits(c.args);
    // Unknown rows and issues count as answered: status 0, the error line on standard output,
    // nothing on standard error.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, error_line(c.error));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(EditsTool, FailuresKeepWhatWasSavedAndNothingElse) {
  // kSaved marks cases where the month document was already written before the later step that
  // failed.
  enum class Month { kUnchanged, kSaved };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::vector<std::string> args;
    Month month;
    std::string error;      // exact message when it is ours; empty: any non-empty message
    size_t file_limit = 0;  // bytes a file may hold; 0: no limit
  };
  // Removes "amount" from the stored row at index 3; such a document must make the edit fail
  // before the month is written.
  auto drop_amount = [](const fs::path& d) {
    Json doc = Json::parse(read_file(d / "processed/2025-05.json"));
    doc["transactions"][3].erase("amount");
    write_file(d / "processed/2025-05.json", doc.dump(2));
  };
  // In "cache cut short", the text `{"vendors":` is 11 characters, so the missing value is
  // reported at char 11, column 12.
  const std::vector<Case> cases = {
      {"cache missing", [](const fs::path& d) { fs::remove(d / "category_cache.json"); },
       recat_args(kCoffee, "Groceries", "Bakery", true), Month::kSaved, ""},
      {"cache cut short",
       [](const fs::path& d) { write_file(d / "category_cache.json", "{\"vendors\":"); },
       recat_args(kCoffee, "Groceries", "Bakery", true), Month::kSaved,
       "category_cache.json is not valid JSON (cut short: Expecting value: line 1 column 12 "
       "(char 11))"},
      {"cache empty", [](const fs::path& d) { write_file(d / "category_cache.json", ""); },
       recat_args(kCoffee, "Groceries", "Bakery", true), Month::kSaved,
       "category_cache.json is not valid JSON (empty file)"},
      {"cache without vendors",
       [](const fs::path& d) { write_file(d / "category_cache.json", R"({"_meta": {}})"); },
       recat_args(kCoffee, "Groceries", "Bakery", true), Month::kSaved,
       "category_cache.json has no 'vendors' object"},
      {"categories missing, delete", [](const fs::path& d) { fs::remove(d / "categories.json"); },
       delete_args(kMay, kLoblaws), Month::kSaved, ""},
      {"categories missing, recat", [](const fs::path& d) { fs::remove(d / "categories.json"); },
       recat_args(kCoffee, "Groceries", "Bakery", false), Month::kSaved, ""},
      {"categories not JSON",
       [](const fs::path& d) { write_file(d / "categories.json", "not json"); },
       resolve_args(kMay, "0"), Month::kSaved,
       "categories.json is not valid JSON (Expecting value: line 1 column 1 (char 0))"},
      {"stored row without amount, delete", drop_amount, delete_args(kMay, kCoffee),
       Month::kUnchanged, ""},
      {"stored row without amount, recat", drop_amount,
       recat_args(kCoffee, "Groceries", "Bakery", true), Month::kUnchanged, ""},
      {"month cut short",
       [](const fs::path& d) {
         // Keeps only the first half of the document's bytes, leaving JSON that cannot be parsed.
         std::string text = read_file(d / "processed/2025-05.json");
         write_file(d / "processed/2025-05.json", text.substr(0, text.size() / 2));
       },
       delete_args(kMay, kCoffee), Month::kUnchanged, ""},
      {"month cannot be written", [](const fs::path&) {}, delete_args(kMay, kCoffee),
       Month::kUnchanged, "", 512},
  };
  // Failures still exit with status 0; only the result line reports them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.setup(data_);
    auto before = snapshot();
    // A limit of 512 becomes one block, which is too small for the month document to be written.
    Outcome r = c.file_limit ? edits_with_file_limit(c.file_limit, c.args) : edits(c.args);
    EXPECT_EQ(r.status, 0);
    // Stops the case here so last_line is never applied to empty output.
    ASSERT_FALSE(r.out.empty());
    Json result = Json::parse(dkt::test::last_line(r.out));
    EXPECT_EQ(result["ok"], false);
    if (c.error.empty()) {
      EXPECT_FALSE(result["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(result["error"], c.error);
    }
    // No "[ok]" line means no bundle was refreshed after a failure.
    EXPECT_EQ(r.out.find("[ok]"), std::string::npos) << r.out;

    auto after = snapshot();
    const std::string may = "processed/2025-05.json";
    if (c.month == Month::kUnchanged) {
      EXPECT_EQ(after[may], before[may]);
    } else {
      // For kSaved cases, the month must really have changed, not merely been rewritten with the
      // same bytes.
      EXPECT_NE(after[may], before[may]);
    }
    // Everything but the month document stays as it was, the old bundle included.
    after.erase(may);
    // With May removed from both snapshots, every other file, including the old bundle and caches,
    // must match byte for byte.
    before.erase(may);
    EXPECT_EQ(after, before);
  }
}

}  // namespace
