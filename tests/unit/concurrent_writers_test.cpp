// Two programs changing one data folder at the same moment, as real child processes: every
// run either saves whole, with all the rows it reports, or fails before it changes anything.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processing/process/child.hpp"
#include "processing/storage/temp_names.hpp"
#include "support/accounts.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kRounds = 6;
constexpr int kBigRows = 20000;
constexpr int kSmallRows = 5;
// Each run on a computer of its own, the folder on NFS: folder locks are that computer's,
// while the server locks a file only when it is open for writing.
const std::string kOnNetwork = std::string(DKT_FOLDERS_ON_NETWORK) + ":" + DKT_LOCKS_WANT_WRITING;

std::string statement(const std::string& vendor, int rows) {
  std::string text = "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n";
  for (int i = 0; i < rows; ++i) {
    const std::string day = std::to_string(1 + i % 28);
    const std::string date = "01/" + std::string(day.size() < 2 ? "0" : "") + day + "/2024";
    text += date + "," + date + "," + vendor + " " + std::to_string(i) + ",Shopping,Sale,-" +
            std::to_string(1 + i % 97) + ".25,\n";
  }
  return text;
}

class ConcurrentWriters : public ::testing::Test {
 protected:
  // A month that already holds a big statement, so that an import of another one reads and
  // saves much, as an edit of that month does; and how long that import takes alone.
  void SetUp() override {
    test::write_file(tmp / "in/big.csv", statement("BIG SHOP", kBigRows));
    test::write_file(tmp / "in/more.csv", statement("MORE SHOP", kBigRows));
    test::write_file(tmp / "in/small.csv", statement("SMALL SHOP", kSmallRows));
    test::seed_data_folder(prepared);
    ASSERT_EQ(result_of(import(prepared, "big.csv"))["ok"], true);
    fs::copy(prepared, tmp / "scratch", fs::copy_options::recursive);
    const auto start = std::chrono::steady_clock::now();
    run(tmp / "scratch", more);
    span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  // A fresh copy of the prepared folder for each round, and the start offset of the second
  // writer: spread over the import's time, it lands before, inside and after its read and save.
  fs::path round_folder(int round) {
    const fs::path data = tmp / ("data" + std::to_string(round));
    fs::copy(prepared, data, fs::copy_options::recursive);
    if (first_as) test::share_with_group(tmp.path(), data);
    if (in_the_way) in_the_way(data, round);
    return data;
  }
  std::chrono::milliseconds offset(int round) const { return span * round / kRounds; }

  process::Result run(const fs::path& data, const std::vector<std::string>& args,
                      std::optional<uid_t> as = std::nullopt) {
    process::Options options;
    options.timeout = std::chrono::seconds(300);
    options.env = process::current_env();
    (*options.env)["DKT_DATA_DIR"] = data.string();
    (*options.env)["ANTHROPIC_API_KEY"] = "";
    for (const auto& [name, value] : extra_env) (*options.env)[name] = value;
    std::vector<std::string> argv = args;
    argv[0] = std::string(DKT_BIN_DIR) + "/" + argv[0];
    if (as) argv = test::as_member_argv(*as, argv);
    return process::run(argv, options);
  }

  process::Result import(const fs::path& data, const std::string& file) {
    return run(data, {"dkt-process_month", "--input-file", (tmp / "in" / file).string()});
  }

  // Both commands started together, the second after `delay`.
  std::pair<process::Result, process::Result> side_by_side(const fs::path& data,
                                                           const std::vector<std::string>& first,
                                                           const std::vector<std::string>& second,
                                                           std::chrono::milliseconds delay) {
    process::Result a, b;
    std::thread one([&] { a = run(data, first, first_as); });
    std::this_thread::sleep_for(delay);
    b = run(data, second, second_as);
    one.join();
    return {a, b};
  }

  static json result_of(const process::Result& r) {
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return json::parse(out.substr(out.rfind('\n') + 1));
  }

  static json month(const fs::path& data) {
    return json::parse(test::read_file(data / "processed/2024-01.json"));
  }

  static int rows_of(const json& doc, const std::string& vendor) {
    int n = 0;
    for (const auto& t : doc["transactions"])
      n += t["vendor_raw"].get<std::string>().starts_with(vendor + " ");
    return n;
  }

  // A run that failed says it found the folder busy, before it changed anything.
  void expect_busy(const json& result) const {
    EXPECT_FALSE(both_save) << "a run that waits does not give up";
    EXPECT_NE(result["error"].get<std::string>().find("data folder is busy"), std::string::npos)
        << result.dump();
  }

  // A run that says ok saved all its rows; one that failed saved none.
  void expect_whole(const process::Result& r, const json& doc, const std::string& vendor,
                    int rows) const {
    const json result = result_of(r);
    if (result["ok"] != true) expect_busy(result);
    EXPECT_EQ(rows_of(doc, vendor), result["ok"] == true ? rows : 0) << r.out;
  }

  // Every document parses and nothing temporary stays behind.
  static void expect_clean(const fs::path& data) {
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(is_temp_leftover(name)) << e.path();
      if (name.ends_with(".json")) {
        EXPECT_NO_THROW(json::parse(test::read_file(e.path()))) << e.path();
      }
    }
  }

  // Each round on a fresh copy: the import of the other big statement with `second` started
  // beside it, the checks all rounds share, and `check` for the second writer's own.
  // The recat of the month's last row beside the import.
  void edit_beside_import();

  void rounds(
      const std::vector<std::string>& second,
      const std::function<void(const fs::path&, const json&, const process::Result&)>& check) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const fs::path data = round_folder(round);
      auto [more_run, second_run] = side_by_side(data, more, second, offset(round));
      const json doc = month(data);
      EXPECT_EQ(rows_of(doc, "BIG SHOP"), kBigRows);
      expect_whole(more_run, doc, "MORE SHOP", kBigRows);
      check(data, doc, second_run);
      expect_clean(data);
    }
  }

  test::TempDir tmp;
  const fs::path prepared = tmp / "prepared";
  const std::vector<std::string> more = {"dkt-process_month", "--input-file",
                                         (tmp / "in/more.csv").string()};
  std::chrono::milliseconds span{};
  // What a round's folder gets before its runs, and whether both runs must then save.
  std::function<void(const fs::path&, int)> in_the_way;
  bool both_save = false;
  // Given to the runs of the rounds only.
  std::map<std::string, std::string> extra_env;
  // The accounts the two runs of a round are made by (this one's, when not set), in a folder
  // they share through their group.
  std::optional<uid_t> first_as, second_as;

  // Two members of the folder's group, each run by one of them, with the lock file made by
  // the first member in even rounds and by the second in odd ones.
  void members_take_turns() {
    ASSERT_EQ(::chmod((tmp / "in").c_str(), 0755), 0);
    first_as = test::kFirstMember;
    second_as = test::kSecondMember;
    in_the_way = [](const fs::path& data, int round) {
      const uid_t maker = round % 2 == 0 ? test::kFirstMember : test::kSecondMember;
      ASSERT_EQ(::chown((data / ".dkt-lock").c_str(), maker, test::kSharedGroup), 0);
    };
    both_save = true;
  }
};

TEST_F(ConcurrentWriters, TwoImportsIntoOneMonthKeepBothStatements) {
  const std::vector<std::string> small = {"dkt-process_month", "--input-file",
                                          (tmp / "in/small.csv").string()};
  rounds(small, [&](const fs::path& data, const json& doc, const process::Result& small_run) {
    expect_whole(small_run, doc, "SMALL SHOP", kSmallRows);
    EXPECT_EQ(doc["summary"]["transaction_count"], doc["transactions"].size());
    // The month still imports: nothing left it unreadable.
    EXPECT_EQ(result_of(import(data, "small.csv"))["touched_months"], json::array({"2024-01"}));
  });
}

TEST_F(ConcurrentWriters, AnEditBesideAnImportIsKept) {
  edit_beside_import();
}

// Whatever stands where the holder keeps its name, the two writers take turns, both save, and
// what stood there is left as it was.
TEST_F(ConcurrentWriters, AnEditBesideAnImportIsKeptWhateverStandsAtTheLockFile) {
  const std::string budget = "rent,1200\nfood,400\n";
  test::write_file(tmp / "user/budget.csv", budget);
  const auto lock = [](const fs::path& data) { return data / ".dkt-lock"; };
  in_the_way = [&](const fs::path& data, int round) {
    fs::remove(lock(data));
    if (round % 3 == 0) fs::create_symlink(tmp / "user/budget.csv", lock(data));
    if (round % 3 == 1) fs::create_symlink(tmp / "user/nothing-here", lock(data));
    if (round % 3 == 2) fs::create_directory(lock(data));
  };
  both_save = true;
  edit_beside_import();
  EXPECT_EQ(test::read_file(tmp / "user/budget.csv"), budget);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "user/nothing-here")));
  for (int round = 0; round < kRounds; ++round) {
    const fs::path data = tmp / ("data" + std::to_string(round));
    EXPECT_EQ(fs::symlink_status(lock(data)).type(),
              round % 3 == 2 ? fs::file_type::directory : fs::file_type::symlink);
  }
}

// On a file system that locks no folder (NFS), both writers lock the name file instead and
// still take turns.
TEST_F(ConcurrentWriters, AnEditBesideAnImportIsKeptWhereFoldersTakeNoLock) {
  extra_env = {{"LD_PRELOAD", DKT_FOLDERS_TAKE_NO_LOCK}};
  edit_beside_import();
}

// On a network file system a folder's lock is this computer's alone (each run stands for a
// computer of its own), while the server locks the name file: every writer locks that.
TEST_F(ConcurrentWriters, AnEditBesideAnImportIsKeptOnANetworkFolder) {
  extra_env = {{"LD_PRELOAD", kOnNetwork}};
  edit_beside_import();
}

// Two accounts share the folder through a group of theirs: where the name file is the lock,
// both take it, whichever of them made it.
TEST_F(ConcurrentWriters, TwoMembersOfTheFoldersGroupTakeTurnsWhereFoldersTakeNoLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  extra_env = {{"LD_PRELOAD", DKT_FOLDERS_TAKE_NO_LOCK}};
  members_take_turns();
  edit_beside_import();
}

TEST_F(ConcurrentWriters, TwoMembersOfTheFoldersGroupTakeTurnsOnANetworkFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  extra_env = {{"LD_PRELOAD", kOnNetwork}};
  members_take_turns();
  edit_beside_import();
}

// A lock file root made (a run through sudo, say) that neither member may write: on a network
// folder, whose server locks only a file open for writing, a file of theirs takes its place,
// and they still take turns.
TEST_F(ConcurrentWriters, TwoMembersTakeTurnsOnANetworkFolderWhoseLockFileRootMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  extra_env = {{"LD_PRELOAD", kOnNetwork}};
  members_take_turns();
  in_the_way = [](const fs::path& data, int) {
    ASSERT_EQ(::chown((data / ".dkt-lock").c_str(), 0, test::kSharedGroup), 0);
    ASSERT_EQ(::chmod((data / ".dkt-lock").c_str(), 0644), 0);
  };
  edit_beside_import();
}

void ConcurrentWriters::edit_beside_import() {
  std::string id, was;
  const json stored = month(prepared);
  for (const auto& t : stored["transactions"]) {
    id = t["id"].get<std::string>();
    was = t["category"].get<std::string>();
  }
  ASSERT_FALSE(id.empty());
  const std::vector<std::string> edit = {
      "dkt-edits",  "recat",     "--month",       "2024-01",     "--tx-id",       id,
      "--category", "Groceries", "--subcategory", "Supermarket", "--update-cache"};
  rounds(edit, [&](const fs::path& data, const json& doc, const process::Result& edit_run) {
    const json edited = result_of(edit_run);
    if (edited["ok"] != true) expect_busy(edited);
    std::string category;
    for (const auto& t : doc["transactions"])
      if (t["id"] == id) category = t["category"].get<std::string>();
    EXPECT_EQ(category, edited["ok"] == true ? "Groceries" : was) << edit_run.out;
    if (edited["ok"] == true) {
      const json cache = json::parse(test::read_file(data / "category_cache.json"));
      EXPECT_TRUE(cache["vendors"].contains("big shop")) << cache.dump();
    }
  });
}

}  // namespace
}  // namespace dkt
