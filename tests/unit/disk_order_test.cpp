// The order in which the writers bring files to the disk and publish their names, as the
// kernel saw it: a recorder preloaded into this binary and the sidecars it starts logs every
// flush, rename and new folder. A name published before its file was flushed, or a document
// stored before what it depends on is on the disk, is what a power cut turns into loss.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/date_time.hpp"
#include "src/lib/setup.hpp"
#include "src/plaid/plaid_sync.hpp"
#include "src/simplefin/simplefin_apply.hpp"
#include "src/simplefin/simplefin_client.hpp"
#include "support/connector_desk.hpp"
#include "support/run_program.hpp"

namespace dkt::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kNever = static_cast<size_t>(-1);

struct Step {
  std::string kind;  // fsync, rename, link or mkdir
  fs::path path, to;
};

// Where a published name was published, and the first moment after at which it and every
// folder made for it were on the disk (kNever when that never came).
struct Published {
  size_t at = 0;
  size_t durable = kNever;
};

class DiskOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dlsym(RTLD_DEFAULT, "dkt_disk_order_recorded"), nullptr)
        << "run with the recorder preloaded, as its ctest entry does: LD_PRELOAD="
        << DKT_RECORD_DISK_ORDER;
  }

  // Records from now on what happens below `root`.
  void record_under(const fs::path& root) {
    root_ = fs::canonical(root);
    recording_.emplace("DKT_DISK_ORDER_LOG", (root_ / "disk-order.log").string());
  }

  std::vector<Step> steps() const {
    std::vector<Step> out;
    std::ifstream in(root_ / "disk-order.log");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> parts;
      for (size_t from = 0;;) {
        const size_t tab = line.find('\t', from);
        parts.push_back(line.substr(from, tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
      }
      Step s{parts[0], parts[1], parts.size() > 2 ? parts[2] : ""};
      if (s.path.string().starts_with(root_.string()) && s.path.filename() != "disk-order.log")
        out.push_back(std::move(s));
    }
    return out;
  }

  // Every name published below the root, checked to have been flushed before and its folder
  // after; the last publication of each.
  std::map<fs::path, Published> publications() const {
    const std::vector<Step> log = steps();
    auto flushed_after = [&log](const fs::path& path, size_t from) {
      for (size_t k = from + 1; k < log.size(); ++k)
        if (log[k].kind == "fsync" && log[k].path == path) return k;
      return kNever;
    };
    std::map<fs::path, Published> out;
    std::map<fs::path, size_t> made;
    for (size_t i = 0; i < log.size(); ++i) {
      const Step& s = log[i];
      if (s.kind == "mkdir") made[s.path] = i;
      if (s.kind != "rename" && s.kind != "link") continue;
      bool flushed = false;
      for (size_t k = 0; k < i; ++k) flushed |= log[k].kind == "fsync" && log[k].path == s.path;
      EXPECT_TRUE(flushed) << s.to << " was published before its file was on the disk";
      size_t durable = flushed_after(s.to.parent_path(), i);
      for (fs::path f = s.to.parent_path(); made.contains(f); f = f.parent_path())
        durable = std::max(durable, flushed_after(f.parent_path(), made[f]));
      EXPECT_NE(durable, kNever) << "the folder entry of " << s.to << " never reached the disk";
      out[s.to] = {i, durable};
    }
    return out;
  }

  // `later` is published only once every file of `earlier` is on the disk.
  void expect_after(const std::map<fs::path, Published>& published, const fs::path& later,
                    const std::vector<fs::path>& earlier) const {
    ASSERT_TRUE(published.contains(later)) << later << " was not published";
    for (const auto& path : earlier) {
      ASSERT_TRUE(published.contains(path)) << path << " was not published";
      EXPECT_LT(published.at(path).durable, published.at(later).at)
          << later.filename() << " was published before " << path << " was on the disk";
    }
  }

  // The first moment after the folder was made at which its entry was on the disk in its
  // parent (kNever when it was not made, or not flushed after).
  static size_t made_durable(const std::vector<Step>& log, const fs::path& folder) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].kind != "mkdir" || log[i].path != folder) continue;
      for (size_t k = i + 1; k < log.size(); ++k)
        if (log[k].kind == "fsync" && log[k].path == folder.parent_path()) return k;
      return kNever;
    }
    return kNever;
  }

  // The published files under `folder` of the data folder.
  static std::vector<fs::path> under(const std::map<fs::path, Published>& published,
                                     const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& [path, p] : published)
      if (path.string().starts_with(folder.string() + "/")) out.push_back(path);
    return out;
  }

  fs::path root_;
  std::optional<testing::ScopedEnv> recording_;
};

json plaid_tx(const std::string& id, const std::string& date, double amount) {
  return {{"transaction_id", id}, {"account_id", "acc-1"}, {"date", date},
          {"amount", amount},     {"name", "Shop " + id},  {"pending", false}};
}

// A sync through the loopback stand-in of each feed, into a folder that had no raw months yet:
// its raw files, the months its rows went to and the new folders on the disk before the store
// takes its cursor and sync time.
TEST_F(DiskOrder, ASyncStoresItsCursorOnlyOnceItsRawFilesAndMonthsAreOnTheDisk) {
  const std::vector<std::pair<std::string, std::function<void(testing::ConnectorDesk&)>>> syncs = {
      {"plaid",
       [](testing::ConnectorDesk& desk) {
         desk.sandbox.answer(
             "/transactions/sync",
             {{"added", {plaid_tx("a1", "2025-02-27", 12.5), plaid_tx("a2", "2025-03-02", 7)}},
              {"modified", json::array()},
              {"removed", {{{"transaction_id", "gone"}}}},
              {"next_cursor", "c-2"},
              {"has_more", false}});
         PlaidSyncResult result =
             plaid_transactions_sync({"client", "secret", true}, "tok", std::nullopt);
         plaid_apply_sync(desk.app, desk.sidecars, desk.data, "item-1", "Bank", {}, result);
       }},
      {"simplefin",
       [](testing::ConnectorDesk& desk) {
         dkt::test::BankMock bridge;
         const json reply = {{"errors", json::array()},
                             {"accounts",
                              {{{"id", "acc-a"},
                                {"name", "Chequing"},
                                {"org", {{"domain", "bank.example"}}},
                                {"transactions",
                                 {{{"id", "s1"},
                                   {"posted", 1706745599},
                                   {"amount", "-12.50"},
                                   {"description", "Grocer"}},
                                  {{"id", "s2"},
                                   {"posted", 1706745600},
                                   {"amount", "-3.00"},
                                   {"description", "Cafe"}}}}}}}};
         bridge.answer("/simplefin/accounts", 200, reply.dump());
         const Instant now = utc_now();
         auto accounts =
             simplefin_fetch_accounts(bridge.base_url() + "/simplefin", 1704067200, now).accounts;
         simplefin_apply_fetch(desk.app, desk.sidecars, desk.data, accounts, now);
       }},
  };
  for (const auto& [name, sync] : syncs) {
    SCOPED_TRACE(name);
    testing::ConnectorDesk desk;
    ItemRecord record;
    record.aggregator = name == "plaid" ? AggregatorKind::plaid : AggregatorKind::simplefin;
    record.item_id = name == "plaid" ? "item-1" : "simplefin_bank_example";
    record.institution_name = "Bank";
    record.connected_at = utc_now();
    save_aggregator_state({record}, desk.data);
    record_under(desk.dir);
    sync(desk);

    const fs::path data = fs::canonical(desk.data);
    const auto published = publications();
    const auto raw = under(published, data / "raw");
    const auto months = under(published, data / "processed");
    EXPECT_GE(raw.size(), 2u);
    EXPECT_EQ(months.size(), 2u);
    std::vector<fs::path> before = raw;
    before.insert(before.end(), months.begin(), months.end());
    expect_after(published, data / "aggregators.json", before);
    EXPECT_EQ(desk.store()["items"][0].contains("last_synced_at"), true);
    // Flushed together: every raw file is on the disk before the first is published.
    const auto log = steps();
    size_t first_published = kNever, last_flushed = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].kind != "rename" && log[i].kind != "link") continue;
      if (!log[i].to.string().starts_with((data / "raw").string() + "/")) continue;
      first_published = std::min(first_published, i);
      for (size_t k = 0; k < i; ++k)
        if (log[k].kind == "fsync" && log[k].path == log[i].path)
          last_flushed = std::max(last_flushed, k);
    }
    EXPECT_LT(last_flushed, first_published);
  }
}

// An import, then an edit that also teaches the vendor cache: the bundle is published only
// once the months (and the cache) it shows are on the disk.
TEST_F(DiskOrder, AnImportOrAnEditPublishesTheBundleOnlyAfterItsMonths) {
  dkt::test::TempDir dir;
  const fs::path data = dir / "data";
  dkt::test::seed_data_folder(data);
  dkt::test::write_file(dir / "in/s.csv",
                        "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
                        "03/03/2025,03/03/2025,CORNER STORE,Shopping,Sale,-3.00,\n"
                        "04/03/2025,04/03/2025,BIG SHOP,Shopping,Sale,-9.00,\n");
  record_under(dir.path());
  const std::map<std::string, std::string> env = {{"DKT_DATA_DIR", data.string()},
                                                  {"ANTHROPIC_API_KEY", ""}};
  auto imported = dkt::test::run_program(
      {dkt::test::bin("dkt-process_month"), "--input-dir", (dir / "in").string()}, env);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const fs::path canonical = fs::canonical(data);
  auto published = publications();
  const std::vector<fs::path> months = {canonical / "processed/2025-03.json",
                                        canonical / "processed/2025-04.json"};
  expect_after(published, canonical / "dashboard_data.json", months);

  const json april = json::parse(dkt::test::read_file(data / "processed/2025-04.json"));
  const std::string id = april["transactions"][0]["id"];
  fs::remove(root_ / "disk-order.log");
  auto edited = dkt::test::run_program(
      {dkt::test::bin("dkt-edits"), "recat", "--month", "2025-04", "--tx-id", id, "--category",
       "Groceries", "--subcategory", "Supermarket", "--update-cache"},
      env);
  ASSERT_EQ(edited.status, 0) << edited.err;
  ASSERT_NE(edited.out.find("\"ok\": true"), std::string::npos) << edited.out;
  published = publications();
  expect_after(published, canonical / "dashboard_data.json",
               {canonical / "processed/2025-04.json", canonical / "category_cache.json"});
}

// The desktop's own documents: the seeds and the settings of a new data folder, its bundle,
// and the bank store, each on the disk before its name and its folder after.
TEST_F(DiskOrder, TheDesktopsDocumentsReachTheDiskBeforeTheirNames) {
  testing::Desk desk;
  const fs::path data = desk.dir / "data";
  fs::create_directories(data);
  record_under(desk.dir);
  desk.value("set_data_folder", json({{"folder", data.string()}}).dump());
  desk.value("rebuild_bundle");
  save_aggregator_state({}, data);

  const fs::path canonical = fs::canonical(desk.dir);
  const auto published = publications();
  for (const char* name : {"data/categories.json", "data/category_cache.json", "data/portals.json",
                           "config.json", "data/dashboard_data.json", "data/aggregators.json"})
    EXPECT_TRUE(published.contains(canonical / name)) << name << " was not published";
  // The settings name the folder only once its seeds are on the disk.
  expect_after(published, canonical / "config.json",
               {canonical / "data/categories.json", canonical / "data/category_cache.json",
                canonical / "data/portals.json"});
}

// The folders the desktop makes (its settings folder with the one above it, the raw/ and
// processed/ of a chosen data folder that holds its seeds already) are on the disk in their
// parents before the settings that name them.
TEST_F(DiskOrder, NewFoldersAreOnTheDiskBeforeTheSettingsThatNameThem) {
  dkt::test::TempDir dir;
  const fs::path data = dir / "chosen";
  dkt::test::seed_data_folder(data);
  record_under(dir.path());
  SetupPlatform platform;
  platform.start_dirs = [&] { return StartDirs{dir.path(), dir.path(), std::nullopt}; };
  platform.config_dir = [&] { return std::optional<fs::path>(dir / "config/ducatly"); };
  AppStates states;
  RecordingEventSink events;
  AppHandle app{events};
  CommandContext context{app};
  setup_app(states, context, platform);
  const auto chosen =
      dispatch_command("set_data_folder", json({{"folder", data.string()}}).dump(), context);
  ASSERT_TRUE(chosen && chosen->ok) << (chosen ? chosen->error : "not handled");

  const fs::path canonical = fs::canonical(dir.path());
  const auto published = publications();
  ASSERT_TRUE(published.contains(canonical / "config/ducatly/config.json"));
  const size_t settings = published.at(canonical / "config/ducatly/config.json").at;
  const auto log = steps();
  for (const char* folder : {"config", "config/ducatly", "chosen/raw", "chosen/processed"})
    EXPECT_LT(made_durable(log, canonical / folder), settings)
        << folder << " was not on the disk before the settings";
}

}  // namespace
}  // namespace dkt::desktop
