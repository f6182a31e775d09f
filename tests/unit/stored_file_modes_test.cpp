// What the user set on a stored document (its permission bits, its owner) outlives every
// rewrite of it, by the sidecars as real child processes and by the desktop program's writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop_test_support.hpp"
#include "processing/process/child.hpp"
#include "src/bundle/bundle_builder.hpp"
#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/raw_files.hpp"
#include "support/accounts.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A data folder of one imported month, with an aggregator store and a settings file.
class StoredFileModes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp / "in/first.csv", statement("FIRST SHOP"));
    write_file(tmp / "in/second.csv", statement("SECOND SHOP"));
    dkt::test::seed_data_folder(data);
    ASSERT_EQ(sidecar({"dkt-process_month", "--input-file", (tmp / "in/first.csv").string()}), 0);
    ItemRecord item;
    item.item_id = "item-1";
    save_aggregator_state({item}, data);
    save_config(desk.config);
  }

  static std::string statement(const std::string& vendor) {
    return "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
           "01/05/2024,01/05/2024," +
           vendor + ",Shopping,Sale,-12.25,\n";
  }

  int sidecar(const std::vector<std::string>& args) {
    process::Options options;
    options.timeout = std::chrono::seconds(120);
    options.env = process::current_env();
    (*options.env)["DKT_DATA_DIR"] = data.string();
    (*options.env)["ANTHROPIC_API_KEY"] = "";
    std::vector<std::string> argv = args;
    argv[0] = (bin_dir / argv[0]).string();
    const process::Result run = process::run(argv, options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    last_out = run.out;
    return run.status;
  }

  // The sidecars run from a copy beside the data folder: a build in a folder closed to other
  // accounts (as mktemp -d makes one) cannot be run by the members.
  void run_sidecars_where_members_reach_them() {
    const fs::path copies = tmp / "bin";
    fs::create_directories(copies);
    ASSERT_EQ(::chmod(copies.c_str(), 0755), 0);
    for (const char* program : {"dkt-process_month", "dkt-edits"})
      fs::copy_file(bin_dir / program, copies / program);
    bin_dir = copies;
  }

  // Whether the last sidecar's result line says it went well.
  bool last_run_ok() const { return last_out.find("{\"ok\": true, ") != std::string::npos; }

  std::string last_id() {
    const auto doc = nlohmann::json::parse(read_file(data / "processed/2024-01.json"));
    return doc["transactions"].back()["id"].get<std::string>();
  }

  struct Writer {
    const char* what;
    std::vector<fs::path> files;  // it replaces
    std::vector<fs::path> fresh;  // of those, the ones it makes when they are not there
    std::function<void()> write;
  };
  std::vector<Writer> writers() {
    return {
        {"an import",
         {data / "processed/2024-01.json", data / "dashboard_data.json",
          data / "category_cache.json", data / "unknown_vendors_queue.json"},
         {data / "processed/2024-01.json", data / "dashboard_data.json",
          data / "unknown_vendors_queue.json"},
         [this] {
           sidecar({"dkt-process_month", "--input-file", (tmp / "in/second.csv").string()});
         }},
        {"an edit",
         {data / "processed/2024-01.json", data / "category_cache.json",
          data / "dashboard_data.json"},
         {data / "dashboard_data.json"},
         [this] {
           sidecar({"dkt-edits", "recat", "--month", "2024-01", "--tx-id", last_id(), "--category",
                    "Groceries", "--subcategory", "Supermarket", "--update-cache"});
         }},
        {"the desktop's bundle",
         {data / "dashboard_data.json"},
         {data / "dashboard_data.json"},
         [this] { build_dashboard_bundle(data); }},
        {"the aggregator store",
         {data / "aggregators.json"},
         {data / "aggregators.json"},
         [this] { save_aggregator_state({}, data); }},
        {"the settings",
         {desk.config.path},
         {desk.config.path},
         [this] {
           change_config(desk.config, [](AppConfig& c) { c.tour_seen = !c.tour_seen; });
           save_config(desk.config);
         }},
    };
  }

  dkt::test::TempDir tmp;
  const fs::path data = tmp / "data";
  Desk desk;
  std::string last_out;
  fs::path bin_dir = DKT_BIN_DIR;
};

// A set-user-ID or set-group-ID bit is not handed on: a data file is nothing to run.
TEST_F(StoredFileModes, EveryWriterKeepsTheModeOfTheFileItReplaces) {
  struct Mode {
    mode_t set, kept;
  };
  for (const Writer& writer : writers()) {
    for (const Mode mode : {Mode{0600, 0600}, Mode{0444, 0444}, Mode{0640, 0640}, Mode{0604, 0604},
                            Mode{04644, 0644}, Mode{02660, 0660}, Mode{06755, 0755}}) {
      SCOPED_TRACE(std::string(writer.what) + " over mode " + std::to_string(mode.set));
      std::vector<ino_t> before;
      for (const fs::path& file : writer.files) {
        // A stored text other than the one the writer makes, which it then must replace.
        std::ofstream(file, std::ios::app) << "\n";
        ASSERT_EQ(::chmod(file.c_str(), mode.set), 0) << file;
        before.push_back(status_of(file).st_ino);
      }
      writer.write();
      for (size_t i = 0; i < writer.files.size(); ++i) {
        const struct stat after = status_of(writer.files[i]);
        EXPECT_NE(after.st_ino, before[i]) << writer.files[i] << " was not replaced";
        EXPECT_EQ(after.st_mode & 07777, mode.kept) << writer.files[i];
      }
    }
  }
}

// A file another account owns (the desktop run by root on a user's folder) stays theirs.
TEST_F(StoredFileModes, AReplacedFileKeepsItsOwnerWhereThatMayBeGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  constexpr uid_t kUser = 4321;
  constexpr gid_t kGroup = 4322;
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.what);
    for (const fs::path& file : writer.files) ASSERT_EQ(::chown(file.c_str(), kUser, kGroup), 0);
    writer.write();
    for (const fs::path& file : writer.files) {
      EXPECT_EQ(status_of(file).st_uid, kUser) << file;
      EXPECT_EQ(status_of(file).st_gid, kGroup) << file;
    }
  }
}

// Two accounts share the data folder through a group of theirs (the folder rwxrwx--- of that
// group, without the set-group-ID bit): whoever replaces a file cannot give it to the other,
// yet it stays the group's, and the other's next import reads and replaces it as before.
TEST_F(StoredFileModes, AFolderTwoMembersShareThroughTheirGroupStaysTheGroups) {
  using namespace dkt::test;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  ASSERT_EQ(::chmod((tmp / "in").c_str(), 0755), 0);
  share_with_group(tmp.path(), data);
  run_sidecars_where_members_reach_them();
  for (const Writer& writer : writers()) {
    if (writer.files.front().parent_path().string().rfind(data.string(), 0) != 0) continue;
    SCOPED_TRACE(writer.what);
    EXPECT_TRUE(as_member(kSecondMember, writer.write));
    for (const fs::path& file : writer.files) {
      const struct stat after = status_of(file);
      EXPECT_EQ(after.st_uid, kSecondMember) << file;
      EXPECT_EQ(after.st_gid, kSharedGroup) << file;
      EXPECT_EQ(after.st_mode & 07777, 0660u) << file;
    }
    EXPECT_TRUE(as_member(kFirstMember, [this] {
      sidecar({"dkt-process_month", "--input-file", (tmp / "in/second.csv").string()});
      EXPECT_TRUE(last_run_ok()) << last_out;
    }));
  }
}

// What one member makes first in the shared folder, a month's raw folder (raw/ too) and
// processed/, a download and a month document, is the group's, each with the bits the folder
// above gives the group: the other member's next sync of that month writes there too. The
// umask keeps them from other accounts, as a household that shares a folder does.
TEST_F(StoredFileModes, WhatOneMemberMakesFirstInASharedFolderIsTheGroupsToo) {
  using namespace dkt::test;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  fs::remove_all(data / "processed");
  share_with_group(tmp.path(), data);
  run_sidecars_where_members_reach_them();
  for (const uid_t member : {kSecondMember, kFirstMember}) {
    const std::string id = std::to_string(member);
    SCOPED_TRACE("a sync by " + id);
    EXPECT_TRUE(as_member(member, [&] {
      ::umask(027);
      const Value doc = {
          {"item_id", "item-" + id},
          {"institution_name", "Bank"},
          {"accounts", {{{"account_id", "acc"}, {"name", "Card"}, {"mask", "0042"}}}},
          {"added",
           {{{"transaction_id", "t" + id},
             {"account_id", "acc"},
             {"date", "2024-03-04"},
             {"amount", 4.5},
             {"name", "SHOP " + id},
             {"pending", false}}}},
          {"modified", Value::array()}};
      const fs::path raw = write_raw_file(data, "2024-03", "plaid_item_" + id, ".json", doc);
      sidecar({"dkt-process_month", "--input-file", raw.string()});
      EXPECT_TRUE(last_run_ok()) << last_out;
    }));
  }
  for (const fs::path& folder : {data / "raw", data / "raw/2024-03", data / "processed"}) {
    const struct stat st = status_of(folder);
    EXPECT_EQ(st.st_uid, kSecondMember) << folder;
    EXPECT_EQ(st.st_gid, kSharedGroup) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0770u) << folder;
  }
  for (const fs::path& file :
       {data / "raw/2024-03/plaid_item_1000.json", data / "raw/2024-03/plaid_item_1001.json",
        data / "processed/2024-03.json"}) {
    const struct stat st = status_of(file);
    EXPECT_EQ(st.st_gid, kSharedGroup) << file;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << file;
  }
  const auto month = nlohmann::json::parse(read_file(data / "processed/2024-03.json"));
  EXPECT_EQ(month["transactions"].size(), 2u);
}

// A member whose umask keeps its files to itself (077) makes each file first in a folder
// shared through the group (rwxrws---): the file takes the read and write bits the folder
// gives the group, and keeps them when the other member, as private by default, replaces it,
// so each goes on reading and replacing what the other wrote.
TEST_F(StoredFileModes, WhatAMemberWhoseFilesArePrivateMakesFirstInASharedFolderIsTheGroups) {
  using namespace dkt::test;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  ASSERT_EQ(::chmod((tmp / "in").c_str(), 0755), 0);
  share_with_group(tmp.path(), data);
  ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
  run_sidecars_where_members_reach_them();
  const auto expect_the_groups = [](const fs::path& file) {
    const struct stat st = status_of(file);
    EXPECT_EQ(st.st_gid, kSharedGroup) << file;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << file;
  };
  for (const Writer& writer : writers()) {
    if (writer.files.front().parent_path().string().rfind(data.string(), 0) != 0) continue;
    SCOPED_TRACE(writer.what);
    for (const fs::path& file : writer.fresh) fs::remove(file);
    EXPECT_TRUE(as_member(kFirstMember, [&] {
      ::umask(077);
      writer.write();
    }));
    for (const fs::path& file : writer.fresh) expect_the_groups(file);
    for (const uid_t member : {kSecondMember, kFirstMember}) {
      EXPECT_TRUE(as_member(member, [&] {
        ::umask(077);
        sidecar({"dkt-process_month", "--input-file", (tmp / "in/second.csv").string()});
        EXPECT_TRUE(last_run_ok()) << last_out;
        EXPECT_NO_THROW(build_dashboard_bundle(data));
        EXPECT_NE(read_file(data / "dashboard_data.json"), "");
      }));
      for (const fs::path& file : writer.files) expect_the_groups(file);
    }
  }
}

TEST_F(StoredFileModes, AFileWrittenForTheFirstTimeTakesTheUmasksMode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.what);
    for (const fs::path& file : writer.fresh) fs::remove(file);
    writer.write();
    for (const fs::path& file : writer.fresh)
      EXPECT_EQ(status_of(file).st_mode & 07777, 0666 & ~mask) << file;
  }
}

}  // namespace
}  // namespace dkt::desktop
