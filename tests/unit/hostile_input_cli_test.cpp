// Hostile input end to end through the programs: odd statement files and names, stored files
// edited by hand, and desktop command arguments. Each run must answer with its message and
// status, and leave stored files alone beyond what it reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "processing/process/child.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/folder_lock.hpp"
#include "src/bundle/bundle_builder.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;

const char* const kChaseHeader =
    "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n";

// Maps each regular file under the folder, keyed by its path relative to the folder (for example
// "processed/2024-01.json"), to its whole contents. Comparing two such maps shows whether any run
// added, removed or changed a stored file.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The lock file is no document.
    if (entry.is_regular_file() && entry.path().filename().native() != kLockFileName) {
      // Keys use the relative path, so a snapshot taken before a run and one taken after compare
      // equal however the folder itself is named.
      out[fs::relative(entry.path(), folder).string()] = test::read_file(entry.path());
    }
  }
  return out;
}

// Each test gets its own temporary folder: data is the data folder the programs are pointed at,
// and in holds the statement files fed to them.
class HostileInput : public ::testing::Test {
 protected:
  // Seeds the data folder before every test, so it already holds files such as categories.json and
  // portals.json that the tests compare before and after a run.
  void SetUp() override { test::seed_data_folder(data); }

  // A hang fails the run instead of the whole suite.
  process::Result run(const std::string& program, const std::vector<std::string>& args) {
    // The program is run from the build folder by full path, and the test's arguments follow it
    // unchanged.
    std::vector<std::string> argv = {std::string(DKT_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options;
    // Each program gets two minutes, so a read that blocks (a FIFO, a device, a looping link) ends
    // as a timed-out run.
    options.timeout = std::chrono::seconds(120);
    // The programs get a copy of the test's environment with the data folder redirected to this
    // test's own folder, so they never touch real stored files.
    options.env = process::current_env();
    (*options.env)["DKT_DATA_DIR"] = data.string();
    (*options.env)["ANTHROPIC_API_KEY"] = "";
    auto r = process::run(argv, options);
    // EXPECT rather than ASSERT, so the result is still returned and the caller's own checks also
    // report.
    EXPECT_FALSE(r.timed_out) << program;
    return r;
  }

  // Parses the last non-empty line of stdout as JSON. For "log\n{...}\n\n", find_last_not_of finds
  // the closing brace, rfind finds the newline after "log", and parsing starts just past it. The
  // trailing newlines are whitespace to the parser. Single-line output has no earlier newline, so
  // start is npos and parsing begins at 0. Empty output makes parse throw, which fails the test.
  json result_line(const process::Result& r) {
    const std::string& out = r.out;
    size_t end = out.find_last_not_of('\n');
    size_t start = out.rfind('\n', end);
    return json::parse(out.substr(start == std::string::npos ? 0 : start + 1));
  }

  // Declared before data and in, because members are initialised in declaration order and both
  // paths are built from tmp.
  test::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path in = tmp / "in";
};

// One run over a folder of hostile statement files. It must exit 0, skip the unreadable ones by
// name with one reason, still read every good row, and create no stored file beyond those listed
// at the end.
TEST_F(HostileInput, OddStatementFilesAreSkippedOrReadNeverHang) {
  // One valid Chase row dated January 7, 2024. It is reused in several files, so every good read
  // lands in month 2024-01.
  const std::string row = "01/07/2024,01/07/2024,SHELL C0123,Gas,Sale,-40.00,\n";
  const std::string pdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
  std::string binary;
  // The bytes are computed from the index, so the binary file has the same 4096 bytes on every
  // run.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) % 256);
  // UTF-16 (little endian, with its BOM) of a valid statement.
  std::string utf16 = "\xFF\xFE";
  // Each character is followed by a zero byte. For this ASCII text that yields UTF-16 little
  // endian after the FF FE byte-order mark.
  for (char c : std::string(kChaseHeader) + row) utf16 += std::string{c, '\0'};

  test::write_file(in / "empty.csv", "");
  test::write_file(in / "binary.csv", binary);
  // The last byte begins a two-byte UTF-8 sequence that never completes, and the file has no final
  // newline. The run is expected to note it (see the notes check below) rather than skip it.
  test::write_file(in / "cut_utf8.csv",
                   std::string(kChaseHeader) + "01/05/2024,01/06/2024,CAF\xC3");
  test::write_file(in / "utf16.csv", utf16);
  // The length 40 is given because the literal holds a NUL: a plain C-string constructor would
  // stop at "A". Counting 11 + 11 + "A\0B," (4) + "x," (2) + "Sale," (5) + "-1.00," (6) + "\n" (1)
  // gives 40.
  test::write_file(in / "nul_inside.csv",
                   std::string(kChaseHeader) + row +
                       std::string("01/08/2024,01/08/2024,A\0B,x,Sale,-1.00,\n", 40));
  // The content and the extension disagree in both directions. Both files are expected among the
  // skipped ones.
  test::write_file(in / "really_csv.pdf", std::string(kChaseHeader) + row);
  test::write_file(in / "really_pdf.csv", pdf);
  // A symlink that points at itself, so opening it cannot resolve to a file.
  fs::create_symlink("loop.csv", in / "loop.csv");
  // Opening a FIFO for reading waits for a writer that never comes. It must be skipped rather than
  // read.
  ASSERT_EQ(::mkfifo((in / "fifo.csv").c_str(), 0600), 0);
  // Odd names that hold a good statement each.
  const std::vector<std::string> odd_names = {"new\nline.csv", "-leading.csv", "bad\xFF\xFE.csv",
                                              std::string(251, 'n') + ".csv"};
  // Each odd name (an embedded newline, a leading dash that looks like an option, invalid UTF-8
  // bytes, and 251 + 4 = 255 characters) holds the good row. None of them may appear among the
  // skipped files.
  for (const auto& name : odd_names) test::write_file(in / name, std::string(kChaseHeader) + row);

  // Snapshot of the seeded data folder, compared after the run.
  const auto before = files_under(data);
  auto r = run("dkt-process_month", {"--input-dir", in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json result = result_line(r);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["touched_months"], json({"2024-01"}));
  std::map<std::string, std::string> skipped;
  // Collects file → reason. The expected map below lists exactly seven files, so any other file
  // that was skipped, or a different reason for one of these, fails.
  for (const auto& entry : result["skipped_files"]) skipped[entry["file"]] = entry["reason"];
  const std::string unknown = "not a recognised statement format";
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"binary.csv", unknown},
                                                         {"empty.csv", unknown},
                                                         {"fifo.csv", unknown},
                                                         {"loop.csv", unknown},
                                                         {"really_csv.pdf", unknown},
                                                         {"really_pdf.csv", unknown},
                                                         {"utf16.csv", unknown}}));

  // The good rows: one per odd name (all the same row, so one id) and the NUL file's rows.
  const json month = json::parse(test::read_file(data / "processed" / "2024-01.json"));
  // At least one transaction must come from the NUL file, so the rows before the NUL are not lost
  // with it.
  std::set<std::string> sources;
  for (const auto& tx : month["transactions"]) sources.insert(tx["source_file"]);
  EXPECT_TRUE(sources.count("nul_inside.csv")) << month["transactions"].dump();
  // The truncated UTF-8 file is the only note: it is recognised but yields no row.
  EXPECT_EQ(
      result["notes"],
      json::parse(
          R"([{"file": "cut_utf8.csv", "message": "Recognized as chase but no transactions were extracted. The file may be empty, a different export type, or in a format the parser doesn't handle."}])"));

  // Beyond what the run reports, nothing was written: the taxonomy and portal list stay.
  const auto after = files_under(data);
  // The seeded taxonomy and portal list must be byte for byte unchanged.
  EXPECT_EQ(after.at("categories.json"), before.at("categories.json"));
  EXPECT_EQ(after.at("portals.json"), before.at("portals.json"));
  std::set<std::string> names;
  for (const auto& [name, body] : after) names.insert(name);
  // The exact set of files after the run: the run may create the month, cache, queue and bundle
  // files, and nothing else.
  EXPECT_EQ(names, (std::set<std::string>{"categories.json", "category_cache.json",
                                          "dashboard_data.json", "portals.json",
                                          "processed/2024-01.json", "unknown_vendors_queue.json"}));
}

// Passing /dev/zero as the one input file must not stall the run reading endless zeros.
TEST_F(HostileInput, DeviceGivenAsInputFileIsNotRead) {
  // A device never ends: reading it whole would never finish.
  auto r = run("dkt-process_month", {"--input-file", "/dev/zero"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The skipped entry uses the base name "zero", not the full device path.
  EXPECT_EQ(result_line(r)["skipped_files"],
            json::parse(R"([{"file": "zero", "reason": "not a recognised statement format"}])"));
}

TEST_F(HostileInput, FiftyMegabyteLineWithoutNewline) {
  test::write_file(in / "long.csv", std::string(kChaseHeader) + "01/05/2024,01/06/2024," +
                                        std::string(50 << 20, 'x'));
  auto r = run("dkt-process_month", {"--input-dir", in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json result = result_line(r);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["touched_months"], json::array());
  ASSERT_EQ(result["notes"].size(), 2u);
  EXPECT_EQ(result["notes"][0]["message"],
            "Recognized as chase but no transactions were extracted. The file may be empty, a "
            "different export type, or in a format the parser doesn't handle.");
  EXPECT_EQ(result["notes"][1]["message"],
            "1 record(s) longer than 1 MiB left out, no statement row being that long; line(s) 2.");
}

// A cell no bank writes costs its file that one record: the rows around it are read, and the
// note names the file and the line.
TEST_F(HostileInput, RecordsLongerThanAMebibyteAreLeftOutAndNamed) {
  const std::string cell(20 << 20, 'x');
  test::write_file(in / "chase.csv", std::string(kChaseHeader) +
                                         "01/05/2024,01/05/2024,BEFORE,Food,Sale,-3.00,\n" +
                                         "01/06/2024,01/06/2024,\"" + cell + "\n" + cell +
                                         "\",Food,Sale,-4.00,\n"
                                         "01/07/2024,01/07/2024,AFTER,Food,Sale,-5.00,\n");
  // An unknown bank's file, with lines above its header and a long line of cells.
  test::write_file(in / "mybank.csv",
                   "Account export\n\nDate,Description,Amount\n2024-01-08,FIRST,-6.00\n" +
                       std::string(2 << 20, ',') + "\n2024-01-09,SECOND,-7.00\n");
  auto r = run("dkt-process_month", {"--input-dir", in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json result = result_line(r);
  EXPECT_EQ(result["ok"], true) << result.dump();
  // The unknown bank's file is read, not skipped, despite the lines above its header.
  EXPECT_EQ(result["skipped_files"], json::array());
  std::map<std::string, std::vector<std::string>> notes;
  for (const auto& note : result["notes"]) notes[note["file"]].push_back(note["message"]);
  const std::string left_out =
      "1 record(s) longer than 1 MiB left out, no statement row being that long; line(s) ";
  EXPECT_EQ(notes["chase.csv"], std::vector<std::string>{left_out + "3."});
  ASSERT_EQ(notes["mybank.csv"].size(), 2u);
  // Only mybank's second note is pinned. Its first is not checked here.
  EXPECT_EQ(notes["mybank.csv"][1], left_out + "5.");

  const json month = json::parse(test::read_file(data / "processed" / "2024-01.json"));
  std::vector<std::string> vendors;
  for (const auto& tx : month["transactions"]) vendors.push_back(tx["vendor_raw"]);
  // The rows on each side of both long records survive, in file order: Chase first, then the
  // unknown bank.
  EXPECT_EQ(vendors, (std::vector<std::string>{"BEFORE", "AFTER", "FIRST", "SECOND"}));
}

// Stored month files and caches broken by hand. The run must report each month it could not merge
// or save, keep every month file as it was, and still leave a parseable bundle.
TEST_F(HostileInput, HandEditedStoredFiles) {
  const fs::path processed = data / "processed";
  // 10,000 opening brackets closed by 10,000 closing ones: valid JSON, but nested far deeper than
  // the readers accept.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  test::write_file(processed / "2024-01.json",
                   R"({"month": "2024-01", "notes": )" + deep + R"(, "transactions": []})");
  std::string empties;
  // One million empty objects, about 3 MB of text. The file reads, but none of its transactions
  // has an 'id', so that month fails when saved.
  for (int i = 0; i < 1000000; ++i) empties += i ? ",{}" : "{}";
  test::write_file(processed / "2024-02.json",
                   R"({"month": "2024-02", "transactions": [)" + empties + "]}");
  test::write_file(processed / "2024-03.json",
                   R"({"month": "2024-03", "transactions": )" + deep + "}");
  test::write_file(data / "dashboard_data.json", "not JSON at all");
  // Cache entries whose values are numbers, null, or objects with wrongly typed fields. The run
  // must still succeed.
  test::write_file(data / "category_cache.json",
                   R"({"vendors": {"tim hortons": "Restaurants", "shell": 5, "x": null,)"
                   R"( "y": {"category": 3, "subcategory": [], "source": {}}}})");
  std::string rows = kChaseHeader;
  // Dates are month/day, so the three rows fall on January 5, February 5 and March 5. Each of the
  // three broken month files must be merged with one new row.
  for (const char* day : {"01", "02", "03"}) {
    rows += std::string(day) + "/05/2024," + day + "/06/2024,TIM HORTONS,Food,Sale,-4.50,\n";
  }
  test::write_file(in / "chase.csv", rows);
  const auto months_before = files_under(processed);

  auto r = run("dkt-process_month", {"--input-dir", in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json result = result_line(r);
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["touched_months"], json::array());
  const json skipped = result["skipped_files"];
  // Both read failures (2024-01, 2024-03) are listed before the save failure (2024-02), and none
  // of the three months counts as touched.
  ASSERT_EQ(skipped.size(), 3u) << skipped.dump();
  EXPECT_EQ(skipped[0]["file"], "<merge of 2024-01>");
  EXPECT_EQ(skipped[0]["reason"],
            "existing processed/2024-01.json could not be read: Maximum nesting depth exceeded: "
            "line 1 column 543 (char 542)");
  EXPECT_EQ(skipped[1]["file"], "<merge of 2024-03>");
  EXPECT_EQ(skipped[2]["file"], "<save of 2024-02>");
  EXPECT_EQ(skipped[2]["reason"],
            "could not save processed/2024-02.json: transaction is missing 'id'");
  // No month was saved, so none changed; the bundle was rewritten as the run reports.
  EXPECT_EQ(files_under(processed), months_before);
  EXPECT_NO_THROW(json::parse(test::read_file(data / "dashboard_data.json")));

  // The edits tool on the latest month, which holds the deep list: an error line, no change.
  auto edit = run("dkt-edits", {"delete", "--month", "2024-03", "--tx-id", "x"});
  EXPECT_EQ(edit.status, 0);
  EXPECT_EQ(result_line(edit)["ok"], false);
  EXPECT_EQ(result_line(edit)["error"],
            "Maximum nesting depth exceeded: line 1 column 550 (char 549)");
  EXPECT_EQ(files_under(processed), months_before);
}

// Every total of a saved month is a number: a null there is a value lost.
void expect_numeric_totals(const json& month) {
  for (const auto& issue : month["reconciliation"])
    EXPECT_TRUE(issue["amount"].is_number()) << issue.dump();
  const json& summary = month["summary"];
  EXPECT_TRUE(summary["income_total"].is_number()) << summary.dump();
  EXPECT_TRUE(summary["expense_total"].is_number()) << summary.dump();
  for (const char* sums : {"by_category", "by_subcategory"})
    for (const auto& [key, value] : summary[sums].items())
      EXPECT_TRUE(value.is_number()) << summary.dump();
}

// The same checks plus each transaction's own amount, for months where every stored amount is
// expected to be a number.
void expect_numbers_where_amounts_are(const json& month) {
  for (const auto& tx : month["transactions"]) EXPECT_TRUE(tx["amount"].is_number()) << tx.dump();
  expect_numeric_totals(month);
}

// Transaction ids in stored order.
std::vector<std::string> ids_of(const json& month) {
  std::vector<std::string> ids;
  for (const auto& tx : month["transactions"]) ids.push_back(tx["id"]);
  return ids;
}

// Amounts too large or not finite are left out per file with a counted note. The rest are
// totalled.
TEST_F(HostileInput, AmountsNoMonthCanHoldAreLeftOutAndNamed) {
  std::string rows = kChaseHeader;
  rows += "01/05/2024,01/05/2024,KIOSK,Food,Sale,-3.00,\n";
  rows += "01/06/2024,01/06/2024,HUGE,Food,Sale,-" + std::string(400, '9') + ",\n";
  // 1e308 is a finite double but far above 10^13, so both BIG rows are left out.
  rows += "01/07/2024,01/07/2024,BIG ONE,Food,Sale,-1e308,\n";
  rows += "01/08/2024,01/08/2024,BIG TWO,Food,Sale,-1e308,\n";
  // The last that still reads as whole cents, and the first that no longer does.
  rows += "01/09/2024,01/09/2024,EDGE BELOW,Food,Return,9999999999999.99,\n";
  // Exactly 10^13 is left out because the limit is strictly below it, while the row before it is
  // kept. Chase's four left out are HUGE, BIG ONE, BIG TWO and EDGE.
  rows += "01/09/2024,01/09/2024,EDGE,Food,Return,10000000000000.00,\n";
  test::write_file(in / "chase.csv", rows);
  // 1e999 does not fit in a double, so only Beyond is left out of this file.
  test::write_file(in / "plaid_item_20240110T000000Z.json",
                   R"({"added": [{"date": "2024-01-09", "name": "Beyond", "amount": 1e999},)"
                   R"( {"date": "2024-01-09", "name": "Deli", "amount": 2.5}]})");

  auto r = run("dkt-process_month", {"--input-dir", in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json result = result_line(r);
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["touched_months"], json({"2024-01"}));
  const std::string left_out =
      " transaction(s) left out: the amount is not a finite number below 10^13 in size.";
  EXPECT_EQ(result["notes"], json::parse(R"([{"file": "chase.csv", "message": "4)" + left_out +
                                         R"("}, {"file": "plaid_item_20240110T000000Z.json",)"
                                         R"( "message": "1)" +
                                         left_out + R"("}])"))
      << result["notes"].dump(1);

  const json month = json::parse(test::read_file(data / "processed" / "2024-01.json"));
  std::vector<std::string> vendors;
  for (const auto& tx : month["transactions"]) vendors.push_back(tx["vendor_raw"]);
  // Kept rows in order: Chase's rows, then the Plaid feed's.
  EXPECT_EQ(vendors, (std::vector<std::string>{"KIOSK", "EDGE BELOW", "Deli"}));
  expect_numbers_where_amounts_are(month);
  // 5.5 = KIOSK's 3.00 + Deli's 2.5. The positive Plaid amount counts as an expense, while the
  // positive Chase Return is income.
  EXPECT_EQ(month["summary"]["expense_total"], 5.5);
  EXPECT_EQ(month["summary"]["income_total"], 9999999999999.99);
}

// A record's text as a two-space indented month file holds it in its list.
std::string listed_text(const json& record) {
  std::string text = "    " + record.dump(2);
  // After each newline is replaced by a newline plus four spaces, at += 5 moves past the inserted
  // text so the same newline is not found again. "{\n  \"id\"" becomes "    {\n      \"id\"".
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 5)
    text.replace(at, 1, "\n    ");
  return text;
}

// A month an earlier build saved with amounts beyond range (null for the non-finite ones, with
// its totals null too): every import, edit and removal of it works, keeps those rows as they
// were stored, totals the others and names the kept ones.
TEST_F(HostileInput, MonthSavedWithLostAmountsKeepsThemThroughImportsEditsAndRemovals) {
  // Builds a stored transaction. Plaid rows carry raw.plaid_transaction_id "p-" + id, which the
  // removal file refers to.
  auto tx = [](const std::string& id, const std::string& day, json amount,
               const std::string& portal) {
    json t = {{"id", id},           {"date", "2024-01-" + day}, {"vendor_raw", "V " + id},
              {"vendor_key", "v"},  {"amount", amount},         {"portal", portal},
              {"category", "Food"}, {"subcategory", "Cafe"},    {"deleted", false}};
    if (portal == "plaid") t["raw"] = {{"plaid_transaction_id", "p-" + id}};
    return t;
  };
  json lost1 = tx("lost1", "06", nullptr, "chase");
  lost1["notes"] = "asked the bank, 06/01";
  // big is finite but above 10^13. lost1 and lost2 have null amounts.
  json big = tx("big", "08", 1e308, "chase");
  big["notes"] = "card misread";
  // Six rows, a genuine open duplicate issue for d and e, a second open issue on the two
  // null-amount rows, and a summary whose expense sums are null.
  const json earlier = {{"month", "2024-01"},
                        {"files_seen", json::array()},
                        {"unknown_portal_files", json::array()},
                        {"transactions",
                         {tx("a", "05", 3.0, "chase"), lost1, tx("d", "07", 7.25, "chase"),
                          tx("lost2", "06", nullptr, "plaid"), tx("e", "07", 7.25, "plaid"), big}},
                        {"reconciliation",
                         {{{"kind", "possible_duplicate_across_portals"},
                           {"date", "2024-01-07"},
                           {"amount", 7.25},
                           {"transaction_ids", {"d", "e"}},
                           {"portals", {"chase", "plaid"}},
                           {"status", "open"}},
                          {{"kind", "possible_duplicate_across_portals"},
                           {"date", "2024-01-06"},
                           {"amount", nullptr},
                           {"transaction_ids", {"lost1", "lost2"}},
                           {"portals", {"chase", "plaid"}},
                           {"status", "open"}}}},
                        {"summary",
                         {{"income_total", 0.0},
                          {"expense_total", nullptr},
                          {"by_category", {{"Food", nullptr}}},
                          {"by_subcategory", {{"Food / Cafe", nullptr}}},
                          {"transaction_count", 6}}}};
  test::write_file(in / "chase.csv",
                   std::string(kChaseHeader) + "01/10/2024,01/10/2024,NEW ROW,Food,Sale,-1.25,\n");
  // The removal file names e and lost2 through their Plaid ids.
  test::write_file(in / "plaid_item_2024-01-20T000000.removed.json",
                   R"({"removed": [{"transaction_id": "p-e"}, {"transaction_id": "p-lost2"}]})");
  const fs::path month_file = data / "processed" / "2024-01.json";
  // The note a run must give for the kept out-of-range rows, in the order given by the ids
  // argument.
  auto kept_note = [](const std::string& ids, size_t n) {
    return json{{"file", "processed/2024-01.json"},
                {"message", std::to_string(n) +
                                " stored transaction(s) kept as saved but left out of the totals "
                                "and reconciliation: the amount is not a finite number below "
                                "10^13 in size (" +
                                ids + ")."}};
  };
  const json all_kept = kept_note("lost1, lost2, big", 3);

  // expense_total is the expected total after the run. open_issue_status is the expected status of
  // the d/e issue. changed holds the fields an out-of-range row is expected to take from the run.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    double expense_total;
    std::string open_issue_status;
    json note;
    json changed = json::object();  // members a lost row takes from the run, by id
  };
  const std::string removal = (in / "plaid_item_2024-01-20T000000.removed.json").string();
  // Finite expenses are a 3.0 + d 7.25 + e 7.25 = 17.5. The new row adds 1.25 for 18.75, while
  // deleting d, or removing e through the feed, gives 10.25. Rows that are deleted drop out of the
  // note's list.
  const std::vector<Case> cases = {
      {"dkt-process_month", {"--input-file", (in / "chase.csv").string()}, 18.75, "open", all_kept},
      {"dkt-process_month",
       {"--input-file", removal},
       10.25,
       "open",
       kept_note("lost1, big", 2),
       {{"lost2",
         {{"deleted", true},
          {"raw", {{"plaid_transaction_id", "p-lost2"}, {"feed_out", "removed"}}}}}}},
      {"dkt-edits",
       {"recat", "--month", "2024-01", "--tx-id", "a", "--category", "Groceries", "--subcategory",
        "Supermarket", "--update-cache"},
       17.5,
       "open",
       all_kept},
      {"dkt-edits", {"delete", "--month", "2024-01", "--tx-id", "d"}, 10.25, "open", all_kept},
      {"dkt-edits",
       {"resolve-recon", "--month", "2024-01", "--issue-index", "0"},
       17.5,
       "resolved",
       all_kept},
      // The kept rows themselves: deleted, recategorised, their issue resolved.
      {"dkt-edits",
       {"delete", "--month", "2024-01", "--tx-id", "lost1"},
       17.5,
       "open",
       kept_note("lost2, big", 2),
       {{"lost1", {{"deleted", true}}}}},
      {"dkt-edits",
       {"recat", "--month", "2024-01", "--tx-id", "big", "--category", "Travel", "--subcategory",
        "Air", "--update-cache"},
       17.5,
       "open",
       all_kept,
       {{"big", {{"category", "Travel"}, {"subcategory", "Air"}}}}},
      {"dkt-edits",
       {"resolve-recon", "--month", "2024-01", "--issue-index", "1"},
       17.5,
       "open",
       all_kept},
  };
  // Every case starts from the same stored month, rewritten before each run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args[0] + " " + c.args.back());
    test::write_file(month_file, earlier.dump(2));
    auto r = run(c.program, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json result = result_line(r);
    EXPECT_EQ(result["ok"], true) << result.dump() << "\n" << r.out;
    if (c.program == "dkt-process_month") {
      EXPECT_EQ(result["touched_months"], json({"2024-01"}));
      EXPECT_NE(std::find(result["notes"].begin(), result["notes"].end(), c.note),
                result["notes"].end())
          << result["notes"].dump();
    } else {
      // After the result's own keys, in the form a processing run's notes have.
      const std::string message = c.note["message"];
      EXPECT_TRUE(
          r.out.ends_with(", \"notes\": [{\"file\": \"processed/2024-01.json\", "
                          "\"message\": \"" +
                          message + "\"}]}\n"))
          << r.out;
      EXPECT_NE(r.out.find("[warn] 2024-01.json: " + message + "\n"), std::string::npos) << r.out;
    }
    const std::string saved = test::read_file(month_file);
    const json month = json::parse(saved);
    std::vector<std::string> ids = ids_of(month);
    // Only importing chase.csv adds a row, the seventh. Every other case keeps six.
    EXPECT_EQ(ids.size(), c.args[0] == "--input-file" && c.args[1].ends_with(".csv") ? 7u : 6u);
    // The first six must stay in stored order, ahead of any new row.
    ids.resize(6);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "lost1", "d", "lost2", "e", "big"}));
    // Indices 1, 3 and 5 are lost1, lost2 and big. Those the case leaves alone must appear byte
    // for byte as stored. Changed ones must equal the stored row with exactly the expected fields
    // applied.
    for (size_t i : {1u, 3u, 5u}) {
      json stored = earlier["transactions"][i];
      const std::string& id = stored["id"].get_ref<const std::string&>();
      if (!c.changed.contains(id)) {
        EXPECT_NE(saved.find(listed_text(stored)), std::string::npos) << id << "\n" << saved;
        continue;
      }
      for (const auto& [key, value] : c.changed[id].items()) stored[key] = value;
      EXPECT_EQ(month["transactions"][i], stored);
    }
    expect_numeric_totals(month);
    const json& summary = month["summary"];
    EXPECT_EQ(summary["expense_total"], c.expense_total);
    EXPECT_EQ(summary["income_total"], 0.0);
    // big recategorised to Travel still adds nothing to the per-category sums.
    EXPECT_FALSE(summary["by_category"].contains("Travel")) << summary.dump();
    size_t live = 0;
    // transaction_count counts only rows whose deleted flag is false.
    for (const auto& t : month["transactions"]) live += t["deleted"] == false;
    EXPECT_EQ(summary["transaction_count"], live);
    if (c.args.back() == removal) {
      // What the bank removed is no longer a payment that two sources report.
      EXPECT_EQ(month["reconciliation"], json::array());
    } else {
      // In every non-removal case the issue on the null-amount rows is gone after the save,
      // leaving only the d/e issue.
      ASSERT_EQ(month["reconciliation"].size(), 1u) << month["reconciliation"].dump();
      EXPECT_EQ(month["reconciliation"][0]["transaction_ids"], json({"d", "e"}));
      EXPECT_EQ(month["reconciliation"][0]["status"], c.open_issue_status);
    }
    // A summary echoed in a result must match the one saved.
    if (result.contains("summary")) {
      EXPECT_EQ(result["summary"], summary);
    }
    // Both writers of the bundle hold the month as saved.
    EXPECT_EQ(json::parse(test::read_file(data / "dashboard_data.json"))["months"][0], month);
    desktop::build_dashboard_bundle(data);
    EXPECT_EQ(json::parse(test::read_file(data / "dashboard_data.json"))["months"][0], month);
  }

  // One after another on one month, the rows nobody touched stay as they were stored.
  test::write_file(month_file, earlier.dump(2));
  // Chained runs: the chase import, recat a, resolve issue 0, delete d, then the feed removal. The
  // expense total goes 3 + 7.25 + 7.25 + 1.25 = 18.75, then 11.5 without d, then 4.25 without e.
  for (size_t i : {0u, 2u, 4u, 3u, 1u}) {
    SCOPED_TRACE(cases[i].program + " " + cases[i].args.back());
    ASSERT_EQ(result_line(run(cases[i].program, cases[i].args))["ok"], true);
  }
  const std::string saved = test::read_file(month_file);
  for (size_t i : {1u, 5u})
    EXPECT_NE(saved.find(listed_text(earlier["transactions"][i])), std::string::npos) << saved;
  const json month = json::parse(saved);
  expect_numeric_totals(month);
  EXPECT_EQ(month["summary"]["expense_total"], 4.25);
  // Index 3 is lost2, deleted by the removal.
  EXPECT_EQ(month["transactions"][3]["deleted"], true);
  // With d and e both deleted, no duplicate issue remains.
  EXPECT_EQ(month["reconciliation"], json::array());

  // The desktop's edit command answers the tool's result, notes and all.
  test::write_file(month_file, earlier.dump(2));
  const fs::path config = tmp / "config";
  // A desktop config pointing at this test's data folder, so dkt-invoke edits the month just
  // written.
  test::write_file(config / "config.json", R"({"data_folder": )" + json(data.string()).dump() +
                                               R"(, "first_run_done": true, "tour_seen": true})");
  process::Options options;
  options.timeout = std::chrono::seconds(60);
  options.env = process::current_env();
  auto r = process::run({std::string(DKT_BIN_DIR) + "/dkt-invoke", "--config-dir", config.string(),
                         "delete_transaction", R"({"args": {"month": "2024-01", "tx_id": "a"}})"},
                        options);
  ASSERT_EQ(r.status, 0) << r.err;
  // The desktop reply passes the edits tool's notes through, naming all three kept rows.
  EXPECT_EQ(json::parse(r.out)["notes"], json::array({all_kept})) << r.out;
}

}  // namespace
}  // namespace dkt

namespace dkt {
namespace {

// Desktop commands through the developer tool, which dispatches like the window does and runs
// the real edits tool from the build folder.
TEST_F(HostileInput, DesktopCommandArgumentsAndMonthNames) {
  std::string rows = kChaseHeader;
  rows += "01/05/2024,01/06/2024,TIM HORTONS,Food,Sale,-4.50,\n";
  test::write_file(in / "chase.csv", rows);
  // Builds a real month file first, so the commands below have a month and a transaction id to aim
  // at.
  ASSERT_EQ(result_line(run("dkt-process_month", {"--input-dir", in.string()}))["ok"], true);
  const fs::path month_file = data / "processed" / "2024-01.json";
  const std::string tx_id =
      json::parse(test::read_file(month_file))["transactions"][0]["id"].get<std::string>();
  // Every case below must leave the data folder exactly like this.
  const auto before = files_under(data);
  const fs::path config = tmp / "config";
  test::write_file(config / "config.json", R"({"data_folder": )" + json(data.string()).dump() +
                                               R"(, "first_run_done": true, "tour_seen": false})");

  // A 10 KiB month name of nines.
  const std::string huge(10 * 1024, '9');
  const std::string refused = R"({"ok": false, "error": "edits only allowed on current month )"
                              R"((2024-01); got )";
  // Splices raw JSON text, so callers pass already-quoted strings or other JSON values.
  auto args = [](const std::string& month, const std::string& id) {
    return R"({"args": {"month": )" + month + R"(, "tx_id": )" + id + "}}";
  };
  const std::string id = json(tx_id).dump();
  struct Case {
    std::string command;
    std::string args;
    int status;
    // On status 0 the reply is compared whole with stdout. Otherwise the message is searched for
    // in stderr.
    std::string message;  // the whole reply on a success, else found in the error text
  };
  // Malformed argument objects are rejected before any tool runs. Path-like, NUL-bearing and
  // oversized month names are refused, and delete_month refuses names that are not plain file
  // names.
  const std::vector<Case> cases = {
      {"delete_transaction", R"({"args": "x"})", 1,
       "invalid args `args` for command `delete_transaction`: invalid type: string \"x\", "
       "expected struct DeleteArgs"},
      {"delete_transaction", R"({"args": {"month": 202401, "tx_id": "t"}})", 1,
       "field `month`: invalid type: integer `202401`, expected a string"},
      {"delete_transaction", R"({"args": {"month": "2024-01", "month": "2024-01", "tx_id": "t"}})",
       1, "duplicate field `month`"},
      {"delete_transaction",
       "{\"args\": [" + std::string(25, '[') + "\"x\"" + std::string(25, ']') + ", \"t\"]}", 1,
       "field `month`: invalid type: sequence, expected a string"},
      {"delete_transaction", args(R"("a/b")", id), 1, refused + "a/b\"}"},
      {"delete_transaction", args(R"("..")", id), 1, refused + "..\"}"},
      {"delete_transaction", args(R"("../2024-01")", id), 1, refused + "../2024-01\"}"},
      {"delete_transaction", args("\"" + huge + "\"", id), 1, refused + huge + "\"}"},
      // A NUL would cut "2024-01\0x" to the latest month and edit it.
      {"delete_transaction", args(R"("2024-01\u0000x")", id), 1, "spawn subprocess"},
      {"delete_transaction", args(R"("2024-01")", json(tx_id + '\0').dump()), 1,
       "spawn subprocess"},
      {"recat_transaction",
       R"({"args": {"month": "2024-01", "tx_id": )" + id +
           R"(, "category": "Groceries\u0000", "subcategory": "Bakery"}})",
       1, "spawn subprocess"},
      {"delete_transaction", args(R"("2024-01")", "\"" + huge + "\""), 0,
       R"({"error":"tx not found","ok":false})"},
      {"delete_month", R"({"month": "a/b"})", 1,
       "refusing to delete month 'a/b': not a plain file name"},
      {"delete_month", R"({"month": "2024-01\u0000"})", 1,
       "refusing to delete month '2024-01\\x00': not a plain file name"},
  };
  for (const auto& c : cases) {
    process::Options options;
    options.timeout = std::chrono::seconds(60);
    options.env = process::current_env();
    auto r = process::run({std::string(DKT_BIN_DIR) + "/dkt-invoke", "--config-dir",
                           config.string(), c.command, c.args},
                          options);
    // Only the first 80 characters of the arguments are shown, keeping failure output short when a
    // case carries 10 KiB values.
    const std::string shown = c.command + " " + c.args.substr(0, 80);
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.message + "\n") << shown;
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    }
    // Checked after every case, including the one that reached the edits tool.
    EXPECT_EQ(files_under(data), before) << shown;
  }
}

}  // namespace
}  // namespace dkt
