// Bank syncs into a data folder on a file system that takes no rename flags and makes no hard
// links, as cloud-storage mounts: run with tests/shims/no_hard_links preloaded (the ctest entry
// KeyringWithoutHardLinks), which makes this process and the sidecars it starts see the data
// folder so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "processing/process/child.hpp"
#include "src/connectors/raw_files.hpp"
#include "support/keyring_desk.hpp"
#include "support/small_file_system.hpp"

namespace dkt::desktop {
namespace {

using nlohmann::json;
using testing::KeyringDesk;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class KeyringWithoutHardLinks : public ::testing::Test {
 protected:
  // Without the shim the folder makes hard links, and nothing here would be shown.
  void SetUp() override {
    dkt::test::TempDir probe;
    write_file(probe / "a", "x");
    ASSERT_NE(::link((probe / "a").c_str(), (probe / "b").c_str()), 0)
        << "run with the no_hard_links shim preloaded";
    ASSERT_EQ(errno, EPERM);
  }

  // Every name in the folder, none of them one of our temporary files.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      names.push_back(e.path().filename().string());
      EXPECT_EQ(names.back().find(".dkt-"), std::string::npos) << names.back();
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

json tx(const std::string& id, const std::string& date, double amount) {
  return {{"transaction_id", id}, {"account_id", "acc-1"},        {"date", date},
          {"amount", amount},     {"name", "Corner Store " + id}, {"pending", false}};
}

json page(const json& added, const std::string& cursor) {
  return {{"added", added},
          {"modified", json::array()},
          {"removed", json::array()},
          {"next_cursor", cursor},
          {"has_more", false}};
}

TEST_F(KeyringWithoutHardLinks, EachSyncPublishesItsRawFileAndStoresItsRows) {
  KeyringDesk desk;
  desk.plaid_credentials("client", "secret");
  keychain_write(plaid_item_account("item-s"), "token-s");
  save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "item-s")}, desk.data);
  desk.sandbox.queue(
      "/transactions/sync",
      page(json::array({tx("t1", "2024-01-05", 12.5), tx("t2", "2024-01-09", 40)}), "c1"));
  desk.sandbox.queue("/transactions/sync", page(json::array({tx("t3", "2024-01-12", 7)}), "c2"));
  for (const size_t rows : {2u, 3u}) {
    SCOPED_TRACE(std::to_string(rows) + " rows stored");
    const json reply = desk.value("plaid_sync");
    EXPECT_EQ(reply["touched_months"], json({"2024-01"})) << reply.dump();
    EXPECT_EQ(desk.month_rows("2024-01").size(), rows);
    // Two syncs within one second name their files apart by the next number.
    const std::vector<std::string> raw = names_in(desk.data / "raw/2024-01");
    ASSERT_EQ(raw.size(), rows - 1);
    size_t added = 0;
    for (const std::string& name : raw) added += desk.raw_json("2024-01", name)["added"].size();
    EXPECT_EQ(added, rows);
  }
  EXPECT_EQ(desk.store()["items"][0]["cursor"], "c2");
}

// A name already there, whatever has it, gets the next number; what has it stays as it was,
// a link's target too.
TEST_F(KeyringWithoutHardLinks, ATakenNameGetsTheNextNumberAndWhatHasItStaysAsItWas) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& user)> put;
    std::function<void(const fs::path& name, const fs::path& user)> check;
  };
  const std::string budget = "rent,1200\nfood,400\n";
  const std::vector<Case> cases = {
      {"an earlier sync's file",
       [](const fs::path& name, const fs::path&) { write_file(name, "{\"earlier\": 1}"); },
       [](const fs::path& name, const fs::path&) {
         EXPECT_EQ(read_file(name), "{\"earlier\": 1}");
       }},
      {"a link to a file of the user's",
       [](const fs::path& name, const fs::path& user) {
         fs::create_symlink(user / "budget.csv", name);
       },
       [&](const fs::path& name, const fs::path& user) {
         EXPECT_EQ(fs::read_symlink(name), user / "budget.csv");
         EXPECT_EQ(read_file(user / "budget.csv"), budget);
       }},
      {"a link to nothing",
       [](const fs::path& name, const fs::path& user) {
         fs::create_symlink(user / "nothing-here", name);
       },
       [](const fs::path& name, const fs::path& user) {
         EXPECT_TRUE(fs::is_symlink(name));
         EXPECT_FALSE(fs::exists(fs::symlink_status(user / "nothing-here")));
       }},
      {"a folder", [](const fs::path& name, const fs::path&) { fs::create_directory(name); },
       [](const fs::path& name, const fs::path&) { EXPECT_TRUE(fs::is_empty(name)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dkt::test::TempDir dir;
    const fs::path data = dir / "data", user = dir / "user", raw = data / "raw/2025-01";
    write_file(user / "budget.csv", budget);
    fs::create_directories(raw);
    c.put(raw / "plaid_x_stamp.json", user);
    const Value doc = {{"item_id", "x"}};
    EXPECT_EQ(write_raw_file(data, "2025-01", "plaid_x_stamp", ".json", doc),
              raw / "plaid_x_stamp-2.json");
    EXPECT_EQ(write_raw_file(data, "2025-01", "plaid_x_stamp", ".json", doc),
              raw / "plaid_x_stamp-3.json");
    c.check(raw / "plaid_x_stamp.json", user);
    for (const char* name : {"plaid_x_stamp-2.json", "plaid_x_stamp-3.json"}) {
      EXPECT_EQ(fs::symlink_status(raw / name).type(), fs::file_type::regular) << name;
      EXPECT_EQ(Value::parse(read_file(raw / name)), doc) << name;
    }
    EXPECT_EQ(names_in(raw),
              (std::vector<std::string>{"plaid_x_stamp-2.json", "plaid_x_stamp-3.json",
                                        "plaid_x_stamp.json"}));
  }
}

// A disk that fills up while the file is written leaves nothing under its name, nor a
// temporary file; once there is room, the same name is taken.
TEST_F(KeyringWithoutHardLinks, AFullDiskLeavesNothingUnderTheName) {
  dkt::test::TempDir dir;
  const fs::path data = dir / "data", raw = data / "raw/2025-01";
  dkt::test::SmallFileSystem disk(data, 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  fs::create_directories(raw);
  Value doc = {{"item_id", "x"}, {"added", Value::array()}};
  for (int i = 0; i < 4000; ++i)
    doc["added"].push_back(Value(tx("t" + std::to_string(i), "2025-01-02", i)));
  ASSERT_TRUE(disk.leave_room(64 << 10));
  try {
    write_raw_file(data, "2025-01", "plaid_x_stamp", ".json", doc);
    ADD_FAILURE() << "the file was written";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.message(), "No space left on device (os error 28)");
  }
  EXPECT_TRUE(names_in(raw).empty());
  ASSERT_TRUE(disk.resize(8 << 20));
  EXPECT_EQ(write_raw_file(data, "2025-01", "plaid_x_stamp", ".json", doc),
            raw / "plaid_x_stamp.json");
  EXPECT_EQ(Value::parse(read_file(raw / "plaid_x_stamp.json")), doc);
}

// A sync killed after its download claimed its name and before the finished file was renamed
// over it: the process halted there by a shim, then killed.
void kill_a_sync_between_claim_and_rename(KeyringDesk& desk) {
  save_config(desk.config);
  const fs::path counter = desk.dir / "renames";
  process::Options options;
  options.timeout = std::chrono::seconds(60);
  options.env = process::current_env();
  (*options.env)["LD_PRELOAD"] = std::string(DKT_NO_HARD_LINKS) + ":" + DKT_STOP_BEFORE_RENAME;
  (*options.env)["DKT_CUT_UNDER"] = (desk.data / "raw").string();
  (*options.env)["DKT_CUT_COUNTER"] = counter.string();
  (*options.env)["DKT_CUT_AT"] = "1";
  std::thread killer([&] {
    const fs::path stopped = counter.string() + ".stopped";
    for (int i = 0; i < 600; ++i) {
      const std::string pid = read_file(stopped);
      if (pid.ends_with("\n")) {
        ::kill(std::stoi(pid), SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const process::Result run = process::run(
      {std::string(DKT_BIN_DIR) + "/dkt-invoke", "--config-dir", desk.dir.string(), "plaid_sync"},
      options);
  killer.join();
  EXPECT_EQ(run.status, -SIGKILL) << run.out << run.err;
}

// The empty name such a sync leaves is cleared by the next run that holds the folder, a sync
// or a run over the month's raw files, and neither names it as a file it could not read.
TEST_F(KeyringWithoutHardLinks, AnEmptyNameAKilledSyncClaimedIsClearedByTheNextRun) {
  const json first = page(json::array({tx("t1", "2024-01-05", 12.5)}), "c1");
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "the next run a sync" : "the next run over the month's raw files");
    KeyringDesk desk;
    desk.plaid_credentials("client", "secret");
    keychain_write(plaid_item_account("item-s"), "token-s");
    save_aggregator_state({KeyringDesk::record(AggregatorKind::plaid, "item-s")}, desk.data);
    desk.sandbox.queue("/transactions/sync", first);
    kill_a_sync_between_claim_and_rename(desk);
    std::vector<fs::path> claims;
    for (const auto& e : fs::directory_iterator(desk.data / "raw/2024-01"))
      if (e.path().filename().string().find(".dkt-") == std::string::npos)
        claims.push_back(e.path());
    ASSERT_EQ(claims.size(), 1u);
    ASSERT_EQ(fs::file_size(claims[0]), 0u);
    if (sync) {
      desk.sandbox.queue("/transactions/sync", first);
      const json reply = desk.value("plaid_sync");
      EXPECT_EQ(reply["touched_months"], json({"2024-01"})) << reply.dump();
      EXPECT_FALSE(reply.contains("notes")) << reply.dump();
      EXPECT_EQ(desk.month_rows("2024-01").size(), 1u);
      const std::vector<std::string> raw = names_in(desk.data / "raw/2024-01");
      EXPECT_EQ(raw.size(), 1u);
      size_t added = 0;
      for (const std::string& name : raw)
        if (fs::file_size(desk.data / "raw/2024-01" / name) > 0)
          added += desk.raw_json("2024-01", name)["added"].size();
      EXPECT_EQ(added, 1u);
    } else {
      process::Options options;
      options.timeout = std::chrono::seconds(60);
      options.env = process::current_env();
      (*options.env)["DKT_DATA_DIR"] = desk.data.string();
      (*options.env)["ANTHROPIC_API_KEY"] = "";
      const process::Result run =
          process::run({std::string(DKT_BIN_DIR) + "/dkt-process_month", "2024-01"}, options);
      std::string out = run.out;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      const json result = json::parse(out.substr(out.rfind('\n') + 1));
      EXPECT_EQ(result["ok"], true) << run.out;
      EXPECT_EQ(result["skipped_files"], json::array()) << run.out;
      EXPECT_TRUE(names_in(desk.data / "raw/2024-01").empty());
    }
  }
}

}  // namespace
}  // namespace dkt::desktop
