// Statement files of every troublesome kind through the real month program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "processing/process/child.hpp"
#include "processing/records/dates.hpp"
#include "processing/records/quoted.hpp"
#include "processing/records/transaction.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;

// Makes a new, uniquely named folder under gtest's temp dir. mkdtemp fills in the trailing XXXXXX
// in place, so the pattern must be a writable std::string passed through data(). Each call gives a
// separate folder, so one test's inputs and processed months never show up in another's.
fs::path make_temp_dir() {
  std::string pattern = (fs::path(::testing::TempDir()) / "import_XXXXXX").string();
  return fs::path(::mkdtemp(pattern.data()));
}

// Writes the text byte for byte. Binary mode asks that no newline translation happen, so bytes
// like the lone 0xC9 of the Latin-1 input reach the program unchanged. The temporary stream
// flushes and closes at the end of the statement.
void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

Json read_json(const fs::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

// Holds the parsed summary of the program's last output line and its whole stdout. The stdout lets
// failed expectations print the log, and lets tests search it for the [fallback] lines that never
// reach the JSON.
struct ProgramRun {
  Json result;
  std::string out;
};

// Runs the month program as a child process with DKT_DATA_DIR pointed at the given folder; the
// rest of the test's environment is kept. A nonzero exit is recorded as a failure together with
// stderr, but the output is still parsed so later checks can report more.
ProgramRun run_program(const fs::path& data, const std::vector<std::string>& args) {
  process::Options options;
  options.env = process::current_env();
  (*options.env)["DKT_DATA_DIR"] = data.string();
  std::vector<std::string> argv = {std::string(DKT_BIN_DIR) + "/dkt-process_month"};
  argv.insert(argv.end(), args.begin(), args.end());
  const process::Result r = process::run(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // Trailing newlines are cut first, so the last line is the summary. For "log\n{...}\n\n", the
  // trimmed text ends at "}" and rfind finds the newline before "{". With a single line, rfind
  // gives npos, and npos + 1 wraps to 0, so the whole text is parsed.
  const std::string trimmed = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  return {Json::parse(trimmed.substr(trimmed.rfind('\n') + 1)), r.out};
}

// Seeds a fresh data folder with three JSON files: one expense category with one subcategory, an
// empty vendor cache and an empty portal list. Nothing is under processed/ until a run writes it.
fs::path make_data_folder() {
  const fs::path data = make_temp_dir();
  write(data / "categories.json",
        R"({"_meta": {"version": 1, "notes": ""}, "categories": [)"
        R"({"name": "Food", "kind": "expense", "subcategories": ["Groceries"]}]})");
  write(data / "category_cache.json", R"({"_meta": {"version": 1, "notes": ""}, "vendors": {}})");
  write(data / "portals.json", R"({"_meta": {"version": 2, "notes": ""}, "portals": []})");
  return data;
}

// Each input takes a different path: a parser that fails partway and falls back, a non-UTF-8 file,
// a directory with a .csv name, an unclosed quote, and two empty files. Only the empty file named
// like a known export ends as a note; the other is skipped.
TEST(StatementImport, TroublesomeFilesEndAsSkipsOrNotesAndKeepTheirRows) {
  const fs::path data = make_data_folder();
  const fs::path in = make_temp_dir();
  const std::string chase_header = "Transaction Date,Description,Amount\n";
  // Fails at its third row: the two rows before stay in the run, and the generic fallback
  // recovers the three rows whose dates it can read.
  write(in / "a_partial.csv", chase_header +
                                  "01/02/2024,A SHOP,-1.00\n01/03/2024,B SHOP,-2.00\n"
                                  "2024/01/04,C SHOP,-3.00\n01/05/2024,D SHOP,-4.00\n");
  // Not UTF-8: read as Windows-1252.
  write(in / "b_latin1.csv", chase_header + "02/03/2024,CAF\xC9 DU COIN,-4.50\n");
  // A directory where a file is expected; the read error is reported for that one file in
  // skipped_files, and the run still finishes with ok true.
  fs::create_directory(in / "bmo_statement.csv");
  write(in / "c_open_quote.csv", chase_header + "01/02/2024,\"OPEN,-3.00\n");
  // Both files are empty: d_empty.csv has nothing to identify it and is skipped, while
  // paypal_empty.csv differs only by its name and ends as a note instead.
  write(in / "d_empty.csv", "");
  write(in / "paypal_empty.csv", "");

  // The run names 2024-01, yet the Latin-1 row of February is still written to its own month, so
  // touched_months lists both.
  const ProgramRun run = run_program(data, {"2024-01", "--input-dir", in.string()});
  const Json& r = run.result;
  EXPECT_EQ(r["ok"], true) << run.out;
  EXPECT_EQ(r["touched_months"], Json::parse(R"(["2024-01", "2024-02"])"));
  const Json skipped = {
      {{"file", "bmo_statement.csv"},
       {"reason", "[Errno 21] Is a directory: '" + (in / "bmo_statement.csv").string() + "'"}},
      {{"file", "c_open_quote.csv"},
       {"reason", "CSV text ends inside a quoted field opened on line 2"}},
      {{"file", "d_empty.csv"}, {"reason", "not a recognised statement format"}},
  };
  // Only the three unreadable inputs are skipped; the partial, Latin-1 and PayPal files do not
  // appear here.
  EXPECT_EQ(r["skipped_files"], skipped) << r["skipped_files"].dump(1);
  // Its dates read both ways, in date order either way.
  const Json notes = {
      {{"file", "a_partial.csv"},
       {"message",
        "Dates in a_partial.csv could be read either way (DD/MM/YYYY or MM/DD/YYYY) and the "
        "order of the rows does not tell which \u2014 defaulted to MM/DD/YYYY. Verify month "
        "assignments in the dashboard."}},
      {{"file", "a_partial.csv"}, {"message", "chase parser failed; fell back to generic: 3 txs."}},
      {{"file", "paypal_empty.csv"},
       {"message",
        "Recognized as paypal but no transactions were extracted. The file may be empty, a "
        "different export type, or in a format the parser doesn't handle."}},
  };
  // For the three slash-dated rows the generic reader keeps (01/02, 01/03, 01/05), both readings
  // rise: Jan 2, 3, 5 or Feb 1, Mar 1, May 1. So the order cannot choose, and month-first is taken
  // with an advisory. The fallback note then gives the recovered count.
  EXPECT_EQ(r["notes"], notes) << r["notes"].dump(1);
  // The fallback line goes to stdout only. It carries the chase parser's own error, which names
  // the first date it could not read.
  EXPECT_NE(run.out.find("[fallback] a_partial.csv \u2014 chase failed (Unrecognized date: "
                         "'2024/01/04'); generic recovered 3 txs\n"),
            std::string::npos)
      << run.out;

  const Json january = read_json(data / "processed" / "2024-01.json");
  // Five January rows: chase's two, read before its failure, plus the generic reader's three. The
  // Latin-1 row lands in February.
  ASSERT_EQ(january["transactions"].size(), 5u);
  EXPECT_EQ(january["transactions"][0]["vendor_raw"], "A SHOP");
  // The file's -1.00 debit is stored as 1.0, so a stored expense amount is positive where the
  // statement showed it negative.
  EXPECT_EQ(january["transactions"][0]["amount"], 1.0);
  EXPECT_EQ(january["transactions"][1]["vendor_raw"], "B SHOP");
  EXPECT_EQ(january["transactions"][1]["account"], "Chase Checking");
  EXPECT_EQ(january["transactions"][1]["source_file"], "a_partial.csv");
  // The recovered rows come after the rows the failing parser had already given.
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(january["transactions"][i]["portal"], "generic");

  const Json february = read_json(data / "processed" / "2024-02.json");
  ASSERT_EQ(february["transactions"].size(), 1u);
  // The 0xC9 byte of the input comes out as U+00C9 in vendor_raw, as the expected string shows.
  EXPECT_EQ(february["transactions"][0]["vendor_raw"], "CAF\u00c9 DU COIN");
  // The key is lowercased and decomposed: the accented capital becomes a plain "e" followed by the
  // combining acute accent U+0301, not one precomposed character.
  EXPECT_EQ(february["transactions"][0]["vendor_key"], "cafe\u0301 du coin");
  EXPECT_EQ(february["transactions"][0]["amount"], 4.5);

  fs::remove_all(data);
  fs::remove_all(in);
}

// Two ATM fees of one day are two transactions: each keeps a row through a re-import of the
// file and an export of overlapping days; a Stripe charge's own id still names one.
TEST(StatementImport, IdenticalRowsOfOneFileAreEachATransaction) {
  const fs::path data = make_data_folder();
  const fs::path in = make_temp_dir();
  const std::string header = "Transaction Date,Description,Amount\n";
  // The same fee row appears three times in chase_october.csv and three times in
  // chase_overlap.csv. Rows identical in every field must still count separately within one file.
  const std::string fee = "10/05/2024,ATM FEE,-3.00\n";
  write(in / "chase_october.csv",
        header + "10/02/2024,GROCER,-40.00\n" + fee + fee + "10/07/2024,GYM,-20.00\n" + fee);
  // Its three fees are the three already stored, so only LUNCH is new: 69 + 9 = 78.
  write(in / "chase_overlap.csv", header + fee + fee + fee + "10/09/2024,LUNCH,-9.00\n");
  // Both Stripe rows carry the id ch_1. The two identical charges share it and are stored as one.
  const std::string charge = "ch_1,2024-10-05,3.00,usd,ATM FEE,Paid\n";
  write(in / "stripe_export.csv",
        "id,created,amount,currency,description,status\n" + charge + charge);
  // Rereads the stored October month on each call, so it reflects the latest run. It returns the
  // ATM FEE ids in stored order and the month's expense total.
  auto fees = [&data] {
    std::vector<std::string> ids;
    const Json october = read_json(data / "processed" / "2024-10.json");
    for (const auto& t : october["transactions"])
      if (t["vendor_raw"] == "ATM FEE") ids.push_back(t["id"]);
    return std::make_pair(ids, october["summary"]["expense_total"].get<double>());
  };

  // chase_october.csv is imported twice. The second read brings the same three fees and must leave
  // three, not six.
  for (const char* file : {"chase_october.csv", "chase_october.csv", "chase_overlap.csv"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(run_program(data, {"--input-file", (in / file).string()}).result["ok"], true);
    const auto [ids, expenses] = fees();
    ASSERT_EQ(ids.size(), 3u);
    // The first keeps the id the fields give it; the others have their own.
    EXPECT_EQ(ids[0],
              Transaction::make_id("chase", "Chase Checking", "2024-10-05", 3.0, "ATM FEE"));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    // 69 after either chase_october run; 78 after the overlap adds LUNCH's 9.
    EXPECT_EQ(expenses, std::string(file) == "chase_overlap.csv" ? 78.0 : 69.0);
  }
  EXPECT_EQ(run_program(data, {"--input-file", (in / "stripe_export.csv").string()}).result["ok"],
            true);
  const auto [ids, expenses] = fees();
  // Three chase fees plus the single Stripe row, whose id is its own ch_1 rather than one built
  // from fields.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.back(), "ch_1");
  fs::remove_all(data);
  fs::remove_all(in);
}

TEST(StatementImport, InstitutionStatementsImportIntoTheirMonths) {
  const fs::path data = make_data_folder();
  // DKT_FIXTURES is a compile-time path to the test fixtures.
  const fs::path fixtures = fs::path(DKT_FIXTURES) / "institution_csv";
  const ProgramRun run =
      run_program(data, {"2024-03", "--input-file", (fixtures / "venmo_statement.csv").string(),
                         "--input-file", (fixtures / "capitalone_card.csv").string()});
  EXPECT_EQ(run.result["ok"], true) << run.out;
  // Both fixtures hold only March 2024 rows, so no other month is touched.
  EXPECT_EQ(run.result["touched_months"], Json::parse(R"(["2024-03"])"));
  EXPECT_EQ(run.result["skipped_files"], Json::array());
  const Json march = read_json(data / "processed" / "2024-03.json");
  std::vector<std::string> portals;
  for (const auto& t : march["transactions"]) portals.push_back(t["portal"]);
  // Stored order puts the capitalone rows first, even though the venmo file was passed first on
  // the command line.
  EXPECT_EQ(portals,
            (std::vector<std::string>{"capitalone", "capitalone", "venmo", "venmo", "venmo"}));
  // files_seen records each input file with the portal that read it.
  EXPECT_EQ(march["files_seen"],
            Json::parse(R"([{"file": "capitalone_card.csv", "portal": "capitalone"},)"
                        R"( {"file": "venmo_statement.csv", "portal": "venmo"}])"));
  fs::remove_all(data);
}

// Exports as banks and payment services write them: times after Stripe's dates, Wise's
// day-first dates, and a day-first bank statement with no-break spaces in its amounts.
TEST(StatementImport, RealExportsLandInTheirMonthsWithTheirAmounts) {
  const fs::path data = make_data_folder();
  const fs::path fixtures = fs::path(DKT_FIXTURES);
  const ProgramRun run = run_program(
      data, {"2024-09", "--input-file",
             (fixtures / "institution_csv" / "stripe_payments_timed.csv").string(), "--input-file",
             (fixtures / "institution_csv" / "wise_statement.csv").string(), "--input-file",
             (fixtures / "generic_csv" / "releve_septembre.csv").string()});
  const Json& r = run.result;
  EXPECT_EQ(r["ok"], true) << run.out;
  // Only 2024-09 is named on the command line; the other four months come from the Wise and Stripe
  // rows' own dates.
  EXPECT_EQ(r["touched_months"],
            Json::parse(R"(["2020-08", "2020-09", "2021-02", "2021-03", "2024-09"])"));
  EXPECT_EQ(r["skipped_files"], Json::array());
  // Only the generic file's advisory: no loader failed over to the generic reader.
  ASSERT_EQ(r["notes"].size(), 1u) << r["notes"].dump(1);
  // The generic reader always leaves its advisory. A loader falling back would add a second note,
  // so exactly one note shows that no loader failed.
  EXPECT_EQ(r["notes"][0]["file"], "releve_septembre.csv");

  // Expected portal, account and amounts for one processed month.
  struct Month {
    std::string key;
    std::string portal;
    std::string account;
    std::vector<double> amounts;
  };
  // The generic file's account is its file stem. Its amounts include thousands written with
  // no-break spaces, which must parse to 1200.00, 1034.20 and 2026.41.
  const std::vector<Month> months = {
      {"2020-08", "wise", "Wise (EUR)", {18.40, -1000.00}},
      {"2020-09", "wise", "Wise (EUR)", {7.25}},
      {"2021-02", "stripe", "Stripe (USD)", {-25.00, -12.50}},
      {"2021-03", "stripe", "Stripe (USD)", {4.00}},
      {"2024-09",
       "generic",
       "releve_septembre",
       {4.50, 1200.00, 1034.20, 2026.41, -2026.41, 18.90}},
  };
  for (const auto& m : months) {
    SCOPED_TRACE(m.key);
    const Json doc = read_json(data / "processed" / (m.key + ".json"));
    std::vector<double> amounts;
    for (const auto& t : doc["transactions"]) {
      EXPECT_EQ(t["portal"], m.portal);
      EXPECT_EQ(t["account"], m.account);
      // Every row's date must fall in the month file that holds it. This checks that Stripe's time
      // suffixes and Wise's day-first dates were read into the right month.
      EXPECT_EQ(month_key(t["date"].get<std::string>()), m.key);
      amounts.push_back(t["amount"]);
    }
    // Both sides are sorted, so only the multiset of amounts is compared, not stored order.
    std::sort(amounts.begin(), amounts.end());
    std::vector<double> want = m.amounts;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(amounts, want);
  }
  fs::remove_all(data);
}

// The same statement downloaded again is saved as "<name> (1).csv": its rows are the rows
// already imported, whatever the name.
TEST(StatementImport, ASecondDownloadOfAStatementAddsNothing) {
  const fs::path data = make_data_folder();
  const fs::path first = make_temp_dir();
  const fs::path again = make_temp_dir();
  // A preamble of bank name, member line and a blank line comes before the header, so the reader
  // must find the header below it. Expenses: 45.10 + 120.00 + 18.99 + 62.35 + 73.34 = 319.78.
  const std::string statement =
      "Prairie Federal CU\nMember 20417\n\nPosted Date,Payee,Amount\n"
      "11/02/2024,CO-OP GROCER,-45.10\n11/05/2024,CITY HYDRO,-120.00\n"
      "11/08/2024,PAYROLL DEPOSIT,1500.00\n11/12/2024,PHARMASAVE,-18.99\n"
      "11/19/2024,ESSO STATION,-62.35\n11/25/2024,BOOK NOOK,-73.34\n";
  write(first / "prairie-federal-cu-export.csv", statement);
  // The same bytes under the browser-style " (1)" name, in a separate folder, imported in a later
  // run.
  write(again / "prairie-federal-cu-export (1).csv", statement);
  // Returns row count, id set and expense total as a tuple, so the state before and after the
  // second import compares in one check.
  auto november = [&data] {
    const Json doc = read_json(data / "processed" / "2024-11.json");
    std::set<std::string> ids;
    for (const auto& t : doc["transactions"]) ids.insert(t["id"].get<std::string>());
    return std::make_tuple(doc["transactions"].size(), ids,
                           doc["summary"]["expense_total"].get<double>());
  };

  EXPECT_EQ(run_program(data, {"--input-dir", first.string()}).result["ok"], true);
  const auto [count, ids, expenses] = november();
  EXPECT_EQ(count, 6u);
  EXPECT_DOUBLE_EQ(expenses, 319.78);

  const ProgramRun second = run_program(data, {"--input-dir", again.string()});
  EXPECT_EQ(second.result["ok"], true) << second.out;
  EXPECT_EQ(second.result["touched_months"], Json::parse(R"(["2024-11"])"));
  // The second run touches November but adds no row and changes no id.
  EXPECT_EQ(november(), std::make_tuple(count, ids, expenses));
  const Json doc = read_json(data / "processed" / "2024-11.json");
  // The account is still the first file's stem, without " (1)". After the second run, the row's
  // source_file names the copy.
  EXPECT_EQ(doc["transactions"][0]["account"], "prairie-federal-cu-export");
  EXPECT_EQ(doc["transactions"][0]["source_file"], "prairie-federal-cu-export (1).csv");
  for (const fs::path& dir : {data, first, again}) fs::remove_all(dir);
}

// A checking export whose summary block holds the words of another bank's export: that
// bank's loader finds none of its columns, and the generic reader reads the rows. An export of
// that bank with no rows, and one whose rows its loader passes over, are still noted as giving
// none.
TEST(StatementImport, ALoaderThatReadsNothingOfTheRowsFallsBackToGeneric) {
  const fs::path data = make_data_folder();
  const fs::path in = make_temp_dir();
  // A summary block comes first with its own header. The transaction table then opens with a
  // beginning-balance row whose Amount field is empty.
  std::string checking =
      "Description,,Summary Amt.\n"
      "Beginning balance as of 11/01/2024,,\"2,410.25\"\n"
      "Total credits,,\"1,500.00\"\n"
      "Total debits,,\"-612.00\"\n"
      "Ending balance as of 11/30/2024,,\"3,298.25\"\n"
      "\n"
      "Date,Description,Amount,Running Bal.\n"
      "11/01/2024,Beginning balance as of 11/01/2024,,\"2,410.25\"\n";
  // Twelve payees, one for each day from 2 to 13.
  const char* payees[] = {"COMMUNITY OUTREACH FUND",
                          "CORNER GROCER",
                          "CITY WATER",
                          "BUS PASS",
                          "PHARMACY",
                          "HARDWARE BARN",
                          "BOOKSHOP",
                          "CINEMA",
                          "BAKERY",
                          "GAS STATION",
                          "GYM",
                          "FLORIST"};
  // Days below 10 get a leading zero, as in 11/02/2024. Twelve rows of 51.00 make 612.00, matching
  // both the summary's Total debits and the expected expense total.
  for (int day = 2; day < 14; ++day)
    checking += "11/" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "/2024," +
                payees[day - 2] + ",-51.00,\"0.00\"\n";
  // The quoted "1,500.00" holds a thousands comma that must stay inside one field. With the twelve
  // debits it makes the 13 rows.
  checking += "11/20/2024,PAYROLL DEPOSIT,\"1,500.00\",\"0.00\"\n";
  write(in / "stmt.csv", checking);
  // A header with no rows: recognised as eqbank, yet gives no rows, so it is noted rather than
  // skipped.
  write(in / "eq_empty.csv", "Date,Description,Out,In,Balance\n");
  // Money moved between PayPal and the bank is passed over on purpose: nothing to read again.
  write(in / "paypal_moves.csv",
        "Date,Time,TimeZone,Name,Type,Status,Currency,Gross,Fee,Net,Balance\n"
        "11/03/2024,10:00:00,PST,,Bank Deposit to PP Account,Completed,CAD,200.00,0.00,200.00,"
        "200.00\n"
        "11/04/2024,10:00:00,PST,,General Withdrawal - Bank Account,Completed,CAD,-150.00,0.00,"
        "-150.00,50.00\n");

  const ProgramRun run = run_program(data, {"2024-11", "--input-dir", in.string()});
  const Json& r = run.result;
  EXPECT_EQ(r["ok"], true) << run.out;
  EXPECT_EQ(r["skipped_files"], Json::array());
  const Json notes = {
      {{"file", "eq_empty.csv"},
       {"message",
        "Recognized as eqbank but no transactions were extracted. The file may be empty, a "
        "different export type, or in a format the parser doesn't handle."}},
      {{"file", "paypal_moves.csv"},
       {"message",
        "Recognized as paypal but no transactions were extracted. The file may be empty, a "
        "different export type, or in a format the parser doesn't handle."}},
      {{"file", "stmt.csv"}, {"message", "eqbank parser failed; fell back to generic: 13 txs."}},
      {{"file", "stmt.csv"},
       {"message",
        "stmt.csv parsed generically (13 transaction(s)). Columns were auto-detected and we "
        "assumed bank-standard sign conventions. Please spot-check a few rows on the dashboard "
        "\u2014 if signs are inverted or descriptions look wrong, the column mapping needs "
        "adjustment."}},
  };
  EXPECT_EQ(r["notes"], notes) << r["notes"].dump(1);
  // The reason here is "no transactions extracted", not a thrown error as in the first test. A
  // loader that reads nothing also falls back.
  EXPECT_NE(run.out.find("[fallback] stmt.csv \u2014 eqbank failed (no transactions extracted); "
                         "generic recovered 13 txs\n"),
            std::string::npos)
      << run.out;
  const Json november = read_json(data / "processed" / "2024-11.json");
  ASSERT_EQ(november["transactions"].size(), 13u);
  // The first stored row is the day-2 payee, so neither the summary block nor the
  // beginning-balance row became a transaction.
  EXPECT_EQ(november["transactions"][0]["vendor_raw"], "COMMUNITY OUTREACH FUND");
  EXPECT_EQ(november["transactions"][0]["portal"], "generic");
  // 12 × 51.00; the payroll deposit is income and does not count.
  EXPECT_DOUBLE_EQ(november["summary"]["expense_total"].get<double>(), 612.0);
  // stmt.csv keeps eqbank as its portal in files_seen, even though its rows came from the generic
  // reader.
  EXPECT_EQ(november["files_seen"],
            Json::parse(R"([{"file": "eq_empty.csv", "portal": "eqbank"},)"
                        R"( {"file": "paypal_moves.csv", "portal": "paypal"},)"
                        R"( {"file": "stmt.csv", "portal": "eqbank"}])"));
  fs::remove_all(data);
  fs::remove_all(in);
}

}  // namespace
}  // namespace dkt
