// Writers whose flush to the disk fails, as on a disk that lost the write: a shim preloaded
// into this binary and the sidecars it starts fails the flushes of the paths a case names.
// The document under the name stays the old one whole, no temporary file is left, and the
// run says it failed, so that nothing that depends on the document is stored after it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "src/commands/reply.hpp"
#include "src/connectors/aggregator_store.hpp"
#include "src/connectors/date_time.hpp"
#include "src/plaid/plaid_sync.hpp"
#include "support/connector_desk.hpp"
#include "support/run_program.hpp"

namespace dkt::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FailedFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dlsym(RTLD_DEFAULT, "dkt_flushes_can_fail"), nullptr)
        << "run with the shim preloaded, as its ctest entry does: LD_PRELOAD=" << DKT_FAIL_FLUSHES;
  }

  // A data folder with April imported, a bank linked at cursor "c-1", and settings saved.
  void prepare(testing::ConnectorDesk& desk) {
    dkt::test::write_file(desk.dir / "in/april.csv", kHeader +
                                                         "04/03/2025,04/03/2025,CORNER STORE,"
                                                         "Shopping,Sale,-3.00,\n");
    ASSERT_EQ(import(desk, "april.csv"),
              R"({"ok": true, "touched_months": ["2025-04"], "skipped_files": [], )"
              R"("notes": [], "error": null})");
    ItemRecord record;
    record.aggregator = AggregatorKind::plaid;
    record.item_id = "item-1";
    record.institution_name = "Bank";
    record.connected_at = utc_now();
    record.cursor = "c-1";
    save_aggregator_state({record}, desk.data);
    save_config(desk.config);
  }

  // The result line of an import of the statement in `in/`.
  static std::string import(testing::ConnectorDesk& desk, const std::string& name) {
    return dkt::test::last_line(
        dkt::test::run_program({dkt::test::bin("dkt-process_month"), "--input-file",
                                (desk.dir / "in" / name).string()},
                               env(desk))
            .out);
  }

  static std::map<std::string, std::string> env(const testing::ConnectorDesk& desk) {
    return {{"DKT_DATA_DIR", desk.data.string()}, {"ANTHROPIC_API_KEY", ""}};
  }

  // A sync of one new row in February from the stored cursor; what it ends with.
  static std::string plaid_sync(testing::ConnectorDesk& desk) {
    desk.sandbox.answer("/transactions/sync", {{"added",
                                                {{{"transaction_id", "a1"},
                                                  {"account_id", "acc-1"},
                                                  {"date", "2025-02-27"},
                                                  {"amount", 12.5},
                                                  {"name", "Shop a1"},
                                                  {"pending", false}}}},
                                               {"modified", json::array()},
                                               {"removed", json::array()},
                                               {"next_cursor", "c-2"},
                                               {"has_more", false}});
    try {
      const std::string cursor = desk.store()["items"][0]["cursor"];
      PlaidSyncResult result = plaid_transactions_sync({"client", "secret", true}, "tok", cursor);
      plaid_apply_sync(desk.app, desk.sidecars, desk.data, "item-1", "Bank", {}, result);
      return "synced";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // The sync that failed is fetched again from the same cursor, and its row then lands.
  static void next_sync_fetches_again(testing::ConnectorDesk& desk) {
    EXPECT_EQ(plaid_sync(desk), "synced");
    EXPECT_EQ(desk.sandbox.requests("/transactions/sync").back().json()["cursor"], "c-1");
    EXPECT_EQ(desk.store()["items"][0]["cursor"], "c-2");
    EXPECT_NE(dkt::test::read_file(desk.data / "processed/2025-02.json").find("Shop a1"),
              std::string::npos);
  }

  static std::string reply_of(const CommandReply& reply) { return reply.ok ? "ok" : reply.error; }

  inline static const std::string kHeader =
      "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n";
};

TEST_F(FailedFlush, TheOldDocumentStaysWholeAndTheRunSaysItFailed) {
  struct Case {
    std::string name;
    std::string failing;            // the paths whose flush fails, a pattern below the data folder
    std::vector<std::string> kept;  // documents of the data folder that keep their bytes
    std::function<std::string(testing::ConnectorDesk&)> run;  // what the run reports
    std::string reported;  // with <data> for the data folder and XXXXXX for a temporary's mark
    std::function<void(testing::ConnectorDesk&)> then = [](testing::ConnectorDesk&) {};
  };
  const auto import_march_and_april = [](testing::ConnectorDesk& desk) {
    dkt::test::write_file(desk.dir / "in/more.csv",
                          kHeader +
                              "03/03/2025,03/03/2025,BIG SHOP,Shopping,Sale,-9.00,\n"
                              "04/05/2025,04/05/2025,CORNER STORE,Shopping,Sale,-4.00,\n");
    return import(desk, "more.csv");
  };
  const Case cases[] = {
      {"a month document of an import",
       "processed/2025-04.json.dkt-*",
       {"processed/2025-04.json"},
       import_march_and_april,
       R"({"ok": true, "touched_months": ["2025-03"], "skipped_files": [{"file": )"
       R"("<save of 2025-04>", "reason": "could not save processed/2025-04.json: [Errno 5] )"
       R"(Input/output error: '<data>/processed/2025-04.json.dkt-XXXXXX.tmp'"}], "notes": [], )"
       R"("error": null})",
       // The bundle shows April as it stayed on the disk, not the text that failed.
       [](testing::ConnectorDesk& desk) {
         const json bundle = json::parse(dkt::test::read_file(desk.data / "dashboard_data.json"));
         const json april = json::parse(dkt::test::read_file(desk.data / "processed/2025-04.json"));
         ASSERT_EQ(bundle["months"].size(), 2u);
         EXPECT_EQ(bundle["months"][1], april);
         EXPECT_EQ(bundle["months"][0]["transactions"][0]["vendor_raw"], "BIG SHOP");
       }},
      {"the folder of an import's months",
       "processed",
       {},
       import_march_and_april,
       R"({"ok": true, "touched_months": [], "skipped_files": [{"file": "<save of 2025-03>", )"
       R"("reason": "could not save processed/2025-03.json: [Errno 5] Input/output error: )"
       R"('<data>/processed/2025-03.json'"}, {"file": "<save of 2025-04>", "reason": "could )"
       R"(not save processed/2025-04.json: [Errno 5] Input/output error: )"
       R"('<data>/processed/2025-04.json'"}], "notes": [], "error": null})"},
      {"the vendor cache of an edit that teaches it",
       "category_cache.json.dkt-*",
       {"category_cache.json"},
       [](testing::ConnectorDesk& desk) {
         const json april = json::parse(dkt::test::read_file(desk.data / "processed/2025-04.json"));
         return dkt::test::last_line(
             dkt::test::run_program({dkt::test::bin("dkt-edits"), "recat", "--month", "2025-04",
                                     "--tx-id", april["transactions"][0]["id"], "--category",
                                     "Groceries", "--subcategory", "Supermarket", "--update-cache"},
                                    env(desk))
                 .out);
       },
       R"({"ok": false, "error": "[Errno 5] Input/output error: )"
       R"('<data>/category_cache.json.dkt-XXXXXX.tmp'"})"},
      {"the bank store of a sync",
       "aggregators.json.dkt-*",
       {"aggregators.json"},
       plaid_sync,
       "write aggregators.json.tmp",
       next_sync_fetches_again},
      {"a raw download of a sync",
       "raw/*/plaid_*",
       {"aggregators.json"},
       plaid_sync,
       "Input/output error (os error 5)",
       next_sync_fetches_again},
      {"the desktop's bundle",
       "dashboard_data.json.dkt-*",
       {"dashboard_data.json"},
       [](testing::ConnectorDesk& desk) { return reply_of(desk.call("rebuild_bundle")); },
       "write bundle"},
      {"the settings",
       "../config.json.dkt-*",
       {"../config.json"},
       [](testing::ConnectorDesk& desk) { return reply_of(desk.call("set_tour_seen")); },
       "write config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConnectorDesk desk;
    prepare(desk);
    std::map<std::string, std::string> before;
    for (const auto& name : c.kept) before[name] = dkt::test::read_file(desk.data / name);
    std::string reported;
    {
      const testing::ScopedEnv failing(
          "DKT_FAIL_FLUSHES", (fs::canonical(desk.data) / c.failing).lexically_normal().string());
      reported = c.run(desk);
    }
    reported =
        std::regex_replace(reported, std::regex(R"(\.dkt-[A-Za-z0-9]{6}\.tmp)"), ".dkt-XXXXXX.tmp");
    for (size_t at; (at = reported.find(desk.data.string())) != std::string::npos;)
      reported.replace(at, desk.data.string().size(), "<data>");
    EXPECT_EQ(reported, c.reported);
    for (const auto& [name, bytes] : before)
      EXPECT_EQ(dkt::test::read_file(desk.data / name), bytes) << name << " was replaced";
    for (const auto& e : fs::recursive_directory_iterator(desk.dir))
      EXPECT_FALSE(std::regex_search(e.path().filename().string(),
                                     std::regex(R"(\.dkt-[A-Za-z0-9]{6}\.tmp$)")))
          << e.path() << " was left";
    c.then(desk);
  }
}

}  // namespace
}  // namespace dkt::desktop
