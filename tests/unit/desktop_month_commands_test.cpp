/*
 * Tests for the month commands, run through a Desk: listing months, loading and rebuilding the
 * bundle, resetting data and deleting one month. Each works on the configured data folder, with
 * month documents under processed and the bundle in dashboard_data.json. Writing commands take the
 * folder lock and wait while another holder keeps it. While they wait, they tell a registered
 * window about it. File system and JSON parser errors are passed on as they are.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "desktop_test_support.hpp"
#include "processing/storage/folder_lock.hpp"
#include "src/shell/folder_wait_events.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

TEST(MonthCommands, WithoutDataFolderEachCommandSaysSo) {
  Desk desk;
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  };
  // Reading commands say `not set yet`; writing ones say `not set`.
  for (const Case& c : {Case{"list_months", "{}", "data folder not set yet"},
                        Case{"load_bundle", "{}", "data folder not set yet"},
                        Case{"reset_data", "{}", "data folder not set"},
                        Case{"delete_month", R"({"month": "2024-01"})", "data folder not set"},
                        Case{"rebuild_bundle", "{}", "data folder not set"}}) {
    EXPECT_EQ(desk.error(c.command, c.args), c.message) << c.command;
  }
}

TEST(MonthCommands, ListMonths) {
  Desk desk;
  const fs::path data = desk.dir / "data";
  desk.use_data_folder(data);
  // The folder is set but processed does not exist, so listing fails with the operating system's
  // error rather than giving an empty list.
  EXPECT_EQ(desk.error("list_months"), "No such file or directory (os error 2)");
  write_file(data / "processed" / "2024-02.json", "{}");
  write_file(data / "processed" / "2023-11.json", "{}");
  write_file(data / "processed" / "notes.txt", "");
  write_file(data / "processed" / "2024-03.JSON", "");
  fs::create_directories(data / "processed" / "old.json");
  // Only names ending in lower-case .json count, directories included. The list comes back sorted,
  // without the extension.
  EXPECT_EQ(desk.value("list_months"), nlohmann::json({"2023-11", "2024-02", "old"}));
}

TEST(MonthCommands, LoadBundle) {
  Desk desk;
  const fs::path data = desk.dir / "data";
  desk.use_data_folder(data);
  // A folder that is not there is no empty one; a folder without a bundle is.
  EXPECT_EQ(desk.error("load_bundle"), missing_folder_message(data));
  fs::create_directories(data);
  // An existing folder without a bundle gives null categories and no months.
  EXPECT_EQ(desk.call("load_bundle").value_json, R"({"categories":null,"months":[]})");

  write_file(
      data / "dashboard_data.json",
      R"({"months": [{"txs": [{"id": "b", "amount": 12.0, "deleted": false}], "month": "2024-01"}],
           "categories": {"z": 1, "a": {"y": null, "b": true}}, "a": 1, "a": 2})");
  // Keys come back sorted, the repeated top-level a keeps its last value 2, and 12.0 keeps its
  // decimal point.
  EXPECT_EQ(desk.call("load_bundle").value_json,
            R"({"a":2,"categories":{"a":{"b":true,"y":null},"z":1},)"
            R"("months":[{"month":"2024-01","txs":[{"amount":12.0,"deleted":false,"id":"b"}]}]})");

  write_file(data / "dashboard_data.json", "[1, 2]");
  // A bundle that is not an object is returned as read.
  EXPECT_EQ(desk.value("load_bundle"), nlohmann::json({1, 2}));

  struct Case {
    std::string text;
    std::string message;
  };
  for (const Case& c : {
           // The first text is 21 characters long, so the end of input is at column 22. In the
           // third case, column 28 is the last 9 of 1e999.
           Case{"{\"categories\": {\"a\": ",
                "syntax error while parsing value - unexpected end of input; expected '[', '{', "
                "or a literal at line 1 column 22"},
           Case{"{\n  \"a\": 1,\n  oops\n}",
                "syntax error while parsing object key - invalid literal; last read: "
                "'1,<U+000A>  o'; expected string literal at line 3 column 3"},
           Case{"{\"months\": [{\"amount\": 1e999}]}", "number out of range at line 1 column 28"},
           Case{std::string(100000, '[') + std::string(100000, ']'),
                "Maximum nesting depth exceeded at line 1 column 514"},
       }) {
    write_file(data / "dashboard_data.json", c.text);
    EXPECT_EQ(desk.error("load_bundle"), c.message);
  }
  // A byte that is not valid UTF-8 is refused before any JSON error.
  write_file(data / "dashboard_data.json", "{\"a\": \"\xff\"}");
  EXPECT_EQ(desk.error("load_bundle"), "stream did not contain valid UTF-8");
}

TEST(MonthCommands, ResetDataDeletesOnlyMonthDocumentsAndTheBundle) {
  Desk desk;
  const fs::path data = desk.dir / "data";
  desk.use_data_folder(data);
  // Only 2024-01.json is a month document. The upper-case extension, the plain .tmp name, the bare
  // .json and x are all kept.
  for (const char* name : {"2024-01.json", "2024-01.JSON", "2024-01.json.tmp",
                           "2024-01.json.dkt-Ab3dE9.tmp", ".json", "x"}) {
    write_file(data / "processed" / name, "{}");
  }
  // Neither these other files of the folder nor the raw downloads may be touched.
  for (const char* name :
       {"dashboard_data.json", "categories.json", "category_cache.json", "portals.json",
        "unknown_vendors_queue.json", "aggregators.json", "raw/2024-01/stmt.csv"}) {
    write_file(data / name, "{}");
  }
  EXPECT_TRUE(desk.value("reset_data").is_null());
  EXPECT_FALSE(fs::exists(data / "processed" / "2024-01.json"));
  EXPECT_FALSE(fs::exists(data / "dashboard_data.json"));
  // No month either, but what a killed write of ours left: the command, holding the folder,
  // clears it.
  EXPECT_FALSE(fs::exists(data / "processed" / "2024-01.json.dkt-Ab3dE9.tmp"));
  for (const char* name :
       {"processed/2024-01.JSON", "processed/2024-01.json.tmp", "processed/.json", "processed/x",
        "categories.json", "category_cache.json", "portals.json", "unknown_vendors_queue.json",
        "aggregators.json", "raw/2024-01/stmt.csv"}) {
    EXPECT_TRUE(fs::exists(data / name)) << name;
  }
  // A second reset, with no months and no bundle left, still succeeds.
  EXPECT_TRUE(desk.value("reset_data").is_null());

  // A folder with the extension cannot be deleted as a file: the command stops there.
  fs::create_directories(data / "processed" / "dir.json");
  EXPECT_EQ(desk.error("reset_data"), "Is a directory (os error 21)");
}

TEST(MonthCommands, WritingCommandsWaitWhileAnotherRunHoldsTheFolder) {
  Desk desk;
  const fs::path data = desk.dir / "data";
  desk.use_data_folder(data);
  fs::create_directories(data / "processed");
  for (const char* command : {"rebuild_bundle", "reset_data", "delete_month"}) {
    SCOPED_TRACE(command);
    // The lock is taken under the holder name the processing run uses; the other thread drops it
    // after 200 ms.
    auto held = std::make_unique<dkt::FolderLock>(data, "dkt-process_month");
    std::atomic<bool> released = false;
    std::thread other_run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      released = true;
      held.reset();
    });
    // The command blocks until the lock is free, and released being true afterwards shows it did
    // not finish while the lock was held. The month key is extra for rebuild_bundle and reset_data
    // and is ignored.
    EXPECT_TRUE(desk.value(command, R"({"month": "2024-01"})").is_null());
    EXPECT_TRUE(released);
    other_run.join();
  }
}

TEST(MonthCommands, AWaitForTheFolderIsToldToTheWindowUntilTheCommandHasIt) {
  Desk desk;
  const fs::path data = desk.dir / "data";
  desk.use_data_folder(data);
  fs::create_directories(data / "processed");
  // This very process holds the lock, so the holder text names its own pid.
  const std::string holder = "dkt-process_month (pid " + std::to_string(getpid()) + ")";
  for (const char* command : {"rebuild_bundle", "reset_data", "delete_month"}) {
    SCOPED_TRACE(command);
    auto held = std::make_unique<dkt::FolderLock>(data, "dkt-process_month");
    WindowThatReleases window;
    // The window frees the lock once it is told of the wait, which lets the command go on.
    window.release = [&] { held.reset(); };
    tell_folder_waits_to(&window);
    EXPECT_TRUE(desk.value(command, R"({"month": "2024-01"})").is_null());
    // Unregistered before the window goes out of scope at the end of the iteration.
    tell_folder_waits_to(nullptr);
    EXPECT_EQ(held, nullptr);
    expect_one_wait_for(window, holder);
  }
  // A folder free at once is no wait to tell.
  WindowThatReleases window;
  tell_folder_waits_to(&window);
  EXPECT_TRUE(desk.value("rebuild_bundle").is_null());
  tell_folder_waits_to(nullptr);
  EXPECT_TRUE(window.heard.events().empty());
}

TEST(MonthCommands, DeleteMonth) {
  Desk desk;
  const fs::path data = desk.dir / "data";
  desk.use_data_folder(data);
  write_file(data / "processed" / "2024-01.json", R"({"month": "2024-01"})");
  write_file(data / "processed" / "2024-02.json", R"({"month": "2024-02"})");
  write_file(data / "outside.json", "{}");

  // Parent references, nested paths and absolute paths are refused before anything is deleted or
  // any bundle is written.
  for (const char* month : {"../outside", "2024-01/..", "/etc/passwd"}) {
    nlohmann::json args = {{"month", month}};
    EXPECT_EQ(desk.error("delete_month", args.dump()),
              std::string("refusing to delete month '") + month + "': not a plain file name");
  }
  EXPECT_TRUE(fs::exists(data / "outside.json"));
  EXPECT_FALSE(fs::exists(data / "dashboard_data.json"));

  // Deleting rewrites the bundle from the months that are left.
  EXPECT_TRUE(desk.value("delete_month", R"({"month": "2024-01"})").is_null());
  EXPECT_FALSE(fs::exists(data / "processed" / "2024-01.json"));
  EXPECT_EQ(read_file(data / "dashboard_data.json"),
            R"({"categories":{},"months":[{"month":"2024-02"}]})");

  // A month without a document still rewrites the bundle from what is left.
  fs::remove(data / "dashboard_data.json");
  EXPECT_TRUE(desk.value("delete_month", R"({"month": "1999-01"})").is_null());
  EXPECT_EQ(read_file(data / "dashboard_data.json"),
            R"({"categories":{},"months":[{"month":"2024-02"}]})");

  // An unreadable month document makes both delete_month and rebuild_bundle fail, as each rebuilds
  // the bundle from every month.
  write_file(data / "processed" / "2024-03.json", "\"\xff\"");
  EXPECT_EQ(desk.error("delete_month", R"({"month": "1999-01"})"), "read month json");
  EXPECT_EQ(desk.error("rebuild_bundle"), "read month json");
}

}  // namespace
}  // namespace dkt::desktop
