/*
 * Tests that drive the command table through dispatch_command and the Desk helper, checking how
 * each command's JSON argument text is read and how every failure is worded. A key or record field
 * that is to blame is named in the error. Text that fails to parse as a whole carries the parser's
 * own message with its line and column. The order of checks is pinned down too: a missing key is
 * reported before a missing state, and the data folder is checked before a month name. Argument
 * records are also read directly, in object and array form, to fix their defaults.
 */
#include <regex>

#include "desktop_test_support.hpp"
#include "src/commands/args.hpp"

namespace dkt::desktop {
namespace {

using namespace testing;

TEST(Dispatcher, TableHoldsEveryCommandOnceAndNamesAreExact) {
  const auto names = command_names();
  EXPECT_EQ(names.size(), 35u);
  // The table has 35 entries and a set built from them keeps all 35, so no command is listed
  // twice.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());

  Desk desk;
  // Lookup is by the exact name. A changed case, a trailing space, camel case or an empty name all
  // find no command, and the reply then tests false instead of carrying an error text.
  for (const char* name : {"Get_Config", "get_config ", "GET_CONFIG", "getConfig", ""}) {
    EXPECT_FALSE(dispatch_command(name, "{}", desk.context)) << name;
  }
  // The not-found text quotes the name exactly as given, capitals included.
  EXPECT_EQ(command_not_found_message("Get_Config"), "command `Get_Config` not found");
}

TEST(Dispatcher, InputErrorsAreWordedByKeyAndCommand) {
  // Each case pairs a command and its argument text with the exact error it must produce.
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  };
  // Two wordings appear. A key or field that is wrong reads `invalid args `KEY` for command ...`,
  // with `field `NAME`:` added inside a record. Text that fails as a whole, such as an array or a
  // number the parser cannot hold, reads `invalid arguments for command ...`. An integral float is
  // still refused as floating point, and 2e0 is shown as `2.0`, the parsed value rather than its
  // source text.
  const std::vector<Case> cases = {
      {"delete_month", "{}", "command `delete_month` missing required key `month`"},
      {"delete_month", R"({"month": 202401})",
       "invalid args `month` for command `delete_month`: invalid type: integer `202401`, "
       "expected a string"},
      {"set_data_folder", R"({"folder": null})",
       "invalid args `folder` for command `set_data_folder`: invalid type: null, expected a "
       "string"},
      {"startup_check", R"({"make_missing": "yes"})",
       "invalid args `make_missing` for command `startup_check`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"save_logs_to_file", R"({"defaultName": "x.txt"})",
       "command `save_logs_to_file` missing required key `content`"},
      {"save_logs_to_file", R"({"content": "", "defaultName": 3})",
       "invalid args `defaultName` for command `save_logs_to_file`: invalid type: integer `3`, "
       "expected a string"},
      {"open_external_url", R"({"url": ["https://a"]})",
       "invalid args `url` for command `open_external_url`: invalid type: sequence, expected a "
       "string"},
      {"recat_transaction", "{}", "command `recat_transaction` missing required key `args`"},
      {"recat_transaction", R"({"args": "month"})",
       "invalid args `args` for command `recat_transaction`: invalid type: string \"month\", "
       "expected struct RecatArgs"},
      {"recat_transaction", R"({"args": {"month": "2024-01", "tx_id": "t", "category": "c"}})",
       "invalid args `args` for command `recat_transaction`: missing field `subcategory`"},
      {"recat_transaction",
       R"({"args": {"month": "a", "month": "b", "tx_id": "t", "category": "c", "subcategory": "s"}})",
       "invalid args `args` for command `recat_transaction`: duplicate field `month`"},
      {"recat_transaction",
       R"({"args": {"month": "a", "tx_id": "t", "category": "c", "subcategory": "s", "update_cache": null}})",
       "invalid args `args` for command `recat_transaction`: field `update_cache`: invalid type: "
       "null, expected a boolean"},
      {"delete_transaction", R"({"args": {"month": "2024-01", "tx_id": null}})",
       "invalid args `args` for command `delete_transaction`: field `tx_id`: invalid type: null, "
       "expected a string"},
      {"delete_transaction", R"({"args": ["2024-01", "t", "extra"]})",
       "invalid args `args` for command `delete_transaction`: invalid length 3, expected struct "
       "DeleteArgs with 2 elements"},
      {"process_input_folder", R"({"args": {"input_files": ["a", 2]}})",
       "invalid args `args` for command `process_input_folder`: field `input_files`: invalid "
       "type: integer `2`, expected a string"},
      {"process_input_folder", R"({"args": {"input_files": "a.csv"}})",
       "invalid args `args` for command `process_input_folder`: field `input_files`: invalid "
       "type: string \"a.csv\", expected a sequence"},
      {"resolve_recon", R"({"args": {"month": "2024-01", "issue_index": 1.0}})",
       "invalid args `args` for command `resolve_recon`: field `issue_index`: invalid type: "
       "floating point `1.0`, expected i64"},
      {"resolve_recon", R"({"args": {"month": "2024-01", "issue_index": 2e0}})",
       "invalid args `args` for command `resolve_recon`: field `issue_index`: invalid type: "
       "floating point `2.0`, expected i64"},
      {"resolve_recon", R"({"args": {"month": "2024-01", "issue_index": 9223372036854775808}})",
       "invalid args `args` for command `resolve_recon`: field `issue_index`: invalid value: "
       "integer `9223372036854775808`, expected i64"},
      {"plaid_save_credentials", R"({"args": {"client_id": "c"}})",
       "invalid args `args` for command `plaid_save_credentials`: missing field `secret`"},
      {"get_config", "[]",
       "invalid arguments for command `get_config`: expected an object, found sequence"},
      {"resolve_recon", "{\"args\": {\"month\": \"2024-01\",\n \"issue_index\": -1e400}}",
       "invalid arguments for command `resolve_recon`: number out of range at line 2 column 22"},
  };
  Desk desk;
  for (const auto& c : cases) {
    // The streamed command and arguments tell which case failed.
    EXPECT_EQ(desk.error(c.command, c.args), c.message) << c.command << " " << c.args;
  }
}

// The shapes dkt-invoke lists come from the table; each names the keys its body asks for.
TEST(Dispatcher, ListedShapesNameTheKeysTheBodiesRequire) {
  RecordingEventSink events;
  AppHandle app{events};
  // A context on a bare app handle manages no states, so commands reach their key checks and then
  // stop at a state error instead of touching files.
  CommandContext bare{app};
  ScopedEnv no_programs("PATH", "/nonexistent");  // the pickers find no chooser to start
  // Matches each `"name":` or `"name"?:` in a listed shape. Group 1 is the key and group 2 the `?`
  // that marks it optional, so `{"make_missing"?: bool}` yields make_missing, not required.
  const std::regex key(R"re("(\w+)"(\?)?:)re");
  for (const auto& shape : command_shapes()) {
    SCOPED_TRACE(shape.name + " " + shape.args);
    std::vector<std::pair<std::string, bool>> keys;  // name, required
    // Keys are gathered in text order, nested record fields included. For `{"args": {"month":
    // string, "issue_index": integer}}` the list is args, month, issue_index, all required.
    for (std::sregex_iterator m(shape.args.begin(), shape.args.end(), key), end; m != end; ++m) {
      keys.emplace_back((*m)[1], !(*m)[2].matched);
    }
    // Every listed name comes from the table, so empty arguments must always get a reply.
    auto reply = dispatch_command(shape.name, "{}", bare);
    ASSERT_TRUE(reply);
    const auto is_required = [](const auto& k) { return k.second; };
    const auto first = std::find_if(keys.begin(), keys.end(), is_required);
    // A shape with no required key must not fail on a key; it may still fail on a state or
    // succeed.
    if (first == keys.end()) {
      EXPECT_EQ(reply->error.find("missing required key"), std::string::npos) << reply->error;
      continue;
    }
    // Otherwise the first required key of the shape is the one named.
    EXPECT_EQ(reply->error,
              "command `" + shape.name + "` missing required key `" + first->first + "`");
    // Only a nested record gets a second check. With an empty `args` object, the first required
    // field after it, month in the example above, must be the one reported.
    if (first->first != "args") continue;
    auto field = std::find_if(first + 1, keys.end(), is_required);
    if (field == keys.end()) continue;
    reply = dispatch_command(shape.name, R"({"args": {}})", bare);
    EXPECT_EQ(reply->error, "invalid args `args` for command `" + shape.name +
                                "`: missing field `" + field->first + "`");
  }
}

TEST(Dispatcher, KeysAreTakenBeforeStatesAndUnpublishedStatesAreRefused) {
  RecordingEventSink events;
  AppHandle app{events};
  CommandContext bare{app};
  auto reply = dispatch_command("delete_month", "{}", bare);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "command `delete_month` missing required key `month`");
  // Once the key is given, the same bare context fails on the config state, which shows keys are
  // read before states are looked up.
  reply = dispatch_command("delete_month", R"({"month": "2024-01"})", bare);
  EXPECT_EQ(reply->error, "state `config` is not managed for command `delete_month`");
  reply = dispatch_command("get_pipeline_diagnostics", "{}", bare);
  EXPECT_EQ(reply->error, "state `sidecars` is not managed for command `get_pipeline_diagnostics`");
  // A command that needs no state succeeds even in the bare context.
  reply = dispatch_command("app_version", "{}", bare);
  EXPECT_TRUE(reply->ok);
}

TEST(ArgumentRecords, DefaultsArraysAndExtraKeys) {
  // The extra key note is ignored, and update_cache, which is absent, defaults to true.
  RecatArgs recat = read_recat_args(
      nlohmann::json::parse(
          R"({"month": "2024-01", "tx_id": "t", "category": "Food", "subcategory": "x", "note": 1})"),
      {});
  EXPECT_TRUE(recat.update_cache);
  // A record may also come as an array read by position: month, tx_id, category, subcategory, then
  // update_cache. A fifth element sets update_cache; leaving it out keeps the default.
  recat = read_recat_args(nlohmann::json::parse(R"(["2024-01", "t", "Food", "x", false])"), {});
  EXPECT_EQ(recat.month, "2024-01");
  EXPECT_EQ(recat.subcategory, "x");
  EXPECT_FALSE(recat.update_cache);
  recat = read_recat_args(nlohmann::json::parse(R"(["2024-01", "t", "Food", "x"])"), {});
  EXPECT_TRUE(recat.update_cache);

  // A null optional field reads as absent, and a missing no_bundle reads as false.
  ProcessArgs process = read_process_args(nlohmann::json::parse(R"({"input_dir": null})"), {});
  EXPECT_FALSE(process.input_dir);
  EXPECT_FALSE(process.input_files);
  EXPECT_FALSE(process.no_bundle);
  // File names keep their spaces and their order.
  process = read_process_args(
      nlohmann::json::parse(R"({"input_files": ["a b.csv", "c.pdf"], "no_bundle": true})"), {});
  EXPECT_EQ(*process.input_files, (std::vector<std::string>{"a b.csv", "c.pdf"}));
  EXPECT_TRUE(process.no_bundle);

  // issue_index accepts the full signed 64-bit range with both ends included; one past the top is
  // refused, as the error cases above show.
  for (const auto& [text, index] :
       std::vector<std::pair<std::string, std::int64_t>>{{"-3", -3},
                                                         {"0", 0},
                                                         {"9223372036854775807", INT64_MAX},
                                                         {"-9223372036854775808", INT64_MIN}}) {
    auto v = nlohmann::json::parse(R"({"month": "m", "issue_index": )" + text + "}");
    EXPECT_EQ(read_resolve_recon_args(v, {}).issue_index, index) << text;
  }

  auto creds = read_plaid_save_credentials_args(
      nlohmann::json::parse(R"({"client_id": "c", "secret": "s", "env": null})"), {});
  EXPECT_FALSE(creds.env);
  // A repeated key that is no field of the record is ignored like any other extra key.
  EXPECT_EQ(read_delete_args(nlohmann::json::parse(R"({"month": "m", "tx_id": "t"})"), {"x"}).tx_id,
            "t");
}

TEST(Dispatcher, RepeatedKeysOutsideTheRecordTakeTheLastValue) {
  Desk desk;
  // Neither month value is a plain name, yet the error is about the folder: the folder check comes
  // before the name check.
  EXPECT_EQ(desk.error("delete_month", R"({"month": "a/b", "month": "c/d"})"),
            "data folder not set");
  desk.use_data_folder(desk.dir);
  // With a folder set, the refusal names the second value, c/d, so the last repeated top-level key
  // wins.
  EXPECT_EQ(desk.error("delete_month", R"({"month": "ok", "month": "c/d"})"),
            "refusing to delete month 'c/d': not a plain file name");
}

}  // namespace
}  // namespace dkt::desktop

namespace dkt::desktop {
namespace {

using namespace testing;

TEST(Dispatcher, DeepAndHugeArgumentsAreRefusedByTheirMessages) {
  Desk desk;
  // 100000 opening brackets followed by as many closing ones, far deeper than the parser follows,
  // so the reply is its depth error rather than a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(desk.error("delete_transaction", R"({"args": )" + deep + "}"),
            "invalid arguments for command `delete_transaction`: Maximum nesting depth exceeded at "
            "line 1 column 522");
  // The expected columns differ by one because `{"month": ` is one character longer than `{"args":
  // `.
  EXPECT_EQ(
      desk.error("delete_month", R"({"month": )" + deep + "}"),
      "invalid arguments for command `delete_month`: Maximum nesting depth exceeded at line 1 "
      "column 523");
  // 10 << 20 is 10485760 characters. Such a month name still parses and reaches the folder check,
  // so size alone is no argument error.
  const std::string huge(10 << 20, 'm');
  EXPECT_EQ(desk.error("delete_month", R"({"month": ")" + huge + "\"}"), "data folder not set");
}

}  // namespace
}  // namespace dkt::desktop
