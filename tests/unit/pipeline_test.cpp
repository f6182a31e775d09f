/*
 * Drives the month-processing pipeline end to end through `process`, with file detection, loading,
 * categorizing and today's date supplied as lambdas in PipelineDeps so every run is deterministic.
 * Each fixture test points the data paths at a fresh seeded folder, writes tiny comma-separated
 * statements, runs month "2025-04" over a list of files, and checks the returned ProcessOutcome,
 * the processed month files, the dashboard bundle, the category cache and the text log. The
 * CacheResolver tests query vendor-key lookup directly. The spill test checks that holding rows
 * past the row budget in a temporary file changes no output.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "processing/errors.hpp"
#include "processing/month/month.hpp"
#include "processing/month/process_month.hpp"
#include "processing/records/amounts.hpp"
#include "processing/records/transaction.hpp"
#include "processing/records/vendor_keys.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/storage/text_files.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

// A tiny statement format for driving the pipeline: "date,description,amount" per line; a
// line "FAIL" makes the load fail there.
void load_lines(const fs::path& path, const Sink& sink, const std::string& portal) {
  // The whole file is read up front and split into lines. A "FAIL" line throws after the earlier
  // rows have already gone to the sink, and the partial-load test depends on those rows surviving.
  std::istringstream in(read_text_smart(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "FAIL") throw ValueError("broken row in " + path.filename().string());
    // Splitting on the first and last comma lets the description itself hold commas:
    // "2025-04-01,A,B,1" gives c1 = 10 and c2 = 14, so the vendor is substr(11, 3) = "A,B".
    auto c1 = line.find(','), c2 = line.rfind(',');
    Transaction t;
    t.date = line.substr(0, c1);
    t.vendor_raw = line.substr(c1 + 1, c2 - c1 - 1);
    t.vendor_key = normalize_vendor(t.vendor_raw);
    t.amount = round2(parse_amount(line.substr(c2 + 1)));
    t.portal = portal;
    t.account = "Test Account";
    t.source_file = path.filename().string();
    // The id mixes in the portal, so the same row read by the generic reader ("generic") gets a
    // different id from the one read as "testsrc".
    t.id = Transaction::make_id(t.portal, t.account, t.date, t.amount, t.vendor_raw);
    sink(std::move(t));
  }
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Month files, the cache and the dashboard bundle are all resolved under this folder after the
    // call. Tests that switch to another folder call it again.
    init_data_paths(dir.path());
    test::seed_data_folder(dir.path());
    // A name containing "unknown" is reported as the "unknown" portal even when the file is
    // missing. Any other missing file throws FileNotFoundError, and everything else is "testsrc".
    deps.detect = [](const fs::path& p) {
      std::string name = p.filename().string();
      if (name.find("unknown") != std::string::npos) return std::string("unknown");
      if (!fs::exists(p)) throw FileNotFoundError("no such file: " + name);
      return std::string("testsrc");
    };
    deps.load = [](const fs::path& p, const Json&, Json*, const Sink& s) {
      load_lines(p, s, "testsrc");
    };
    // Each batch sent for categorizing is recorded, and `learned` is returned, so a test can fill
    // `learned` before running to act as the service's answer.
    deps.categorize = [this](const std::vector<Transaction>& txs, const Json&) {
      categorize_calls.push_back(txs);
      return learned;
    };
    // With today fixed at 2025-05-10, any row dated 2025-05-11 or later counts as future-dated.
    deps.today = [] { return std::string("2025-05-10"); };
  }

  // Clearing the log first means each run's checks see only that run's output.
  ProcessOutcome run(const std::vector<fs::path>& files) {
    log.str("");
    return process("2025-04", std::nullopt, files, deps, log);
  }

  Json month(const std::string& m) { return load_json(dir / ("processed/" + m + ".json")); }

  test::TempDir dir;
  PipelineDeps deps;
  Json learned = Json::object();
  std::vector<std::vector<Transaction>> categorize_calls;
  std::ostringstream log;
};

// The input list names b.csv twice and out of order. The progress lines below show it counted
// once, with the files taken in name order and a total of 3.
TEST_F(PipelineTest, RoutesRowsToTheirMonthsAndSharesFilesSeen) {
  test::write_file(dir / "in/b.csv", "2025-03-28,TIM HORTONS TORONTO,4.50\n2025-04-02,SHOP,10\n");
  test::write_file(dir / "in/a.csv", "2025-04-27,OTHER,1\n");
  test::write_file(dir / "in/unknown.csv", "x");
  auto out = run({dir / "in/b.csv", dir / "in/a.csv", dir / "in/unknown.csv", dir / "in/b.csv"});
  EXPECT_EQ(out.touched_months, (std::vector<std::string>{"2025-03", "2025-04"}));
  const std::string seen =
      R"([{"file":"a.csv","portal":"testsrc"},{"file":"b.csv","portal":"testsrc"},)"
      R"({"file":"unknown.csv","portal":"unknown"}])";
  // Both months list every file of the run in files_seen, not only the files that fed them.
  EXPECT_EQ(month("2025-03")["files_seen"].dump(), seen);
  EXPECT_EQ(month("2025-04")["files_seen"].dump(), seen);
  EXPECT_EQ(month("2025-04")["unknown_portal_files"].dump(), R"(["unknown.csv"])");
  // The categorizer returns an empty object here, so this category has to come from the seeded
  // folder's cache.
  EXPECT_EQ(month("2025-03")["transactions"][0]["category"], "Restaurants");
  const std::string& l = log.str();
  EXPECT_NE(l.find("PROGRESS:1:3:a.csv\nPROGRESS:2:3:b.csv\nPROGRESS:3:3:unknown.csv\n"
                   "[skip] unknown.csv — not a recognised statement format\n"),
            std::string::npos)
      << l;
  // April holds SHOP from b.csv and OTHER from a.csv, hence 2 total and 2 in this run.
  EXPECT_NE(l.find("[ok] wrote " + (dir / "processed/2025-04.json").string() +
                   " (2 total txs, 2 in this run).\n"),
            std::string::npos);
  EXPECT_EQ(out.skipped_files.dump(),
            R"([{"file":"unknown.csv","reason":"not a recognised statement format"}])");
  Json bundle = load_json(dir / "dashboard_data.json");
  EXPECT_EQ(bundle["months"].size(), 2u);
  // The bundle lists months in ascending order, so index 1 is April, stored exactly as its own
  // file.
  EXPECT_EQ(bundle["months"][1].dump(), month("2025-04").dump());
}

TEST_F(PipelineTest, ReimportKeepsUserEdits) {
  test::write_file(dir / "in/s.csv", "2025-04-01,SHOP ONE,10\n2025-04-02,SHOP TWO,20\n");
  run({dir / "in/s.csv"});
  Json doc = month("2025-04");
  // These edits stand in for a user's changes made between two imports of the same file.
  doc["transactions"][0]["deleted"] = true;
  doc["transactions"][1]["category"] = "Groceries";
  doc["transactions"][1]["subcategory"] = "Supermarket";
  doc["transactions"][1]["notes"] = "weekly shop";
  doc["transactions"][1]["stray"] = "dropped on re-import";
  doc["summary"]["transaction_count"] = 99;
  save_json(dir / "processed/2025-04.json", doc);

  run({dir / "in/s.csv"});
  Json again = month("2025-04");
  ASSERT_EQ(again["transactions"].size(), 2u);
  // Deleted, category and notes survive the re-import. The unknown "stray" field is dropped, and
  // the edited summary is recomputed.
  EXPECT_EQ(again["transactions"][0]["deleted"], true);
  EXPECT_EQ(again["transactions"][1]["category"], "Groceries");
  EXPECT_EQ(again["transactions"][1]["notes"], "weekly shop");
  EXPECT_FALSE(again["transactions"][1].contains("stray"));
  // The count is 1 because the deleted row is left out. That also leaves 20 as the only expense.
  EXPECT_EQ(again["summary"]["transaction_count"], 1);
  EXPECT_EQ(again["summary"]["expense_total"], 20.0);
}

TEST_F(PipelineTest, PartialLoadFallsBackToGeneric) {
  test::write_file(dir / "in/s.csv", "2025-04-01,A,1\n2025-04-02,B,2\nFAIL\n");
  auto out = run({dir / "in/s.csv"});
  // On the first run, without a generic reader, the failure lands in skipped_files.
  EXPECT_EQ(out.skipped_files.dump(), R"([{"file":"s.csv","reason":"broken row in s.csv"}])");
  EXPECT_EQ(month("2025-04")["transactions"].size(), 2u);  // rows before the failure stay
  EXPECT_NE(log.str().find("[skip] s.csv — broken row in s.csv\n"), std::string::npos);

  // The generic reader reads its own rows: A and C in April, plus LATER on 2025-06-01, which is
  // past today and gets dropped, giving the 2 recovered rows.
  deps.generic_csv = [](const fs::path& p, const Sink& s) {
    test::write_file(p.parent_path() / "generic.csv",
                     "2025-04-01,A,1\n2025-04-03,C,3\n2025-06-01,LATER,4\n");
    load_lines(p.parent_path() / "generic.csv", s, "generic");
  };
  out = run({dir / "in/s.csv"});
  // A successful fallback removes the file from skipped_files and reports it in notes instead.
  EXPECT_EQ(out.skipped_files, Json::array());
  EXPECT_EQ(
      out.notes.dump(),
      R"([{"file":"s.csv","message":"testsrc parser failed; fell back to generic: 2 txs."}])");
  EXPECT_NE(log.str().find("[fallback] s.csv — testsrc failed (broken row in s.csv); generic "
                           "recovered 2 txs\n"),
            std::string::npos);
  EXPECT_EQ(month("2025-04")["transactions"].size(), 4u);  // different portals, different ids
}

// A loader that reads no row of a file the generic reader can read was the wrong guess; a
// file it passes over for dates to come, or that nothing reads, keeps its notes.
TEST_F(PipelineTest, LoaderThatYieldsNothingFallsBackToGeneric) {
  const std::string no_rows =
      "Recognized as testsrc but no transactions were extracted. The file may be empty, a "
      "different export type, or in a format the parser doesn't handle.";
  std::vector<std::string> generic_reads;
  // The names it is asked to read are recorded. Rows come back only for bodies starting with
  // "generic:", whose 8 characters are cut off before the rest is loaded.
  auto generic = [&generic_reads](const fs::path& p, const Sink& s) {
    generic_reads.push_back(p.filename().string());
    const std::string body = read_text_smart(p);
    if (body.starts_with("generic:")) {
      test::write_file(p.parent_path() / "generic.txt", body.substr(8));
      load_lines(p.parent_path() / "generic.txt", s, "generic");
    }
  };
  deps.generic_csv = generic;
  deps.generic_pdf = generic;
  // The "testsrc" loader yields nothing for "generic:" bodies, so for those files it reads no row.
  deps.load = [](const fs::path& p, const Json&, Json*, const Sink& s) {
    if (!read_text_smart(p).starts_with("generic:")) load_lines(p, s, "testsrc");
  };
  struct Case {
    std::string file;
    std::string body;
    bool generic_read;
    std::vector<std::string> notes;
    size_t saved;
  };
  // Per case: the file, its body, whether the generic reader was asked, the note messages expected
  // in order, and how many April rows get saved.
  const std::vector<Case> cases = {
      {"wrong.csv",
       "generic:2025-04-01,A,1\n2025-04-02,B,2\n2025-06-01,LATER,3\n",
       true,
       {"testsrc parser failed; fell back to generic: 2 txs.",
        "wrong.csv parsed generically (2 transaction(s)). Columns were auto-detected and we "
        "assumed bank-standard sign conventions. Please spot-check a few rows on the dashboard "
        "\u2014 if signs are inverted or descriptions look wrong, the column mapping needs "
        "adjustment."},
       2},
      {"wrong.pdf",
       "generic:2025-04-03,C,3\n",
       true,
       {"testsrc parser failed; fell back to generic: 1 txs.",
        "wrong.pdf parsed generically (1 transaction(s)). Columns were auto-detected and we "
        "assumed bank-standard sign conventions. Please spot-check a few rows on the dashboard "
        "\u2014 if signs are inverted or descriptions look wrong, the column mapping needs "
        "adjustment."},
       1},
      {"empty.csv", "", true, {no_rows}, 0},
      {"unread.json", "generic:2025-04-04,D,4\n", false, {no_rows}, 0},
      {"later.csv",
       "2025-06-01,LATER,3\n",
       false,
       {no_rows,
        "1 future-dated transaction(s) skipped (e.g. scheduled pre-authorized payments that "
        "haven't cleared yet)."},
       0},
  };
  // Each case gets its own seeded data folder, so no case sees months written by another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::TempDir fresh;
    init_data_paths(fresh.path());
    test::seed_data_folder(fresh.path());
    generic_reads.clear();
    test::write_file(fresh / ("in/" + c.file), c.body);
    // The fixture's run, and so its log and deps, are shared, but the data paths now point at
    // `fresh`.
    const auto out = run({fresh / ("in/" + c.file)});
    EXPECT_EQ(generic_reads.size(), c.generic_read ? 1u : 0u);
    std::vector<std::string> notes;
    for (const auto& n : out.notes) {
      EXPECT_EQ(n["file"], c.file);
      notes.push_back(n["message"]);
    }
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(out.skipped_files, Json::array());
    const fs::path april = fresh / "processed/2025-04.json";
    // When nothing is saved, no April file is written at all, which counts here as 0 rows.
    EXPECT_EQ(fs::exists(april) ? load_json(april)["transactions"].size() : 0u, c.saved);
    const bool fell_back =
        log.str().find("[fallback] " + c.file +
                       " \u2014 testsrc failed (no "
                       "transactions extracted); generic recovered ") != std::string::npos;
    // The fallback line is logged exactly when the generic reader saved rows: only for wrong.csv
    // and wrong.pdf.
    EXPECT_EQ(fell_back, c.saved > 0) << log.str();
  }
}

TEST_F(PipelineTest, FutureAndMalformedRowsAreDroppedWithNotes) {
  // Against today 2025-05-10: TOMORROW is future, TODAY is kept, and the last two rows have dates
  // not in YYYY-MM-DD form.
  test::write_file(dir / "in/s.csv",
                   "2025-05-11,TOMORROW,1\n2025-05-10,TODAY,2\n1/4/2025,SHORT DATE,3\n"
                   ",NO DATE,4\n");
  auto out = run({dir / "in/s.csv"});
  const std::string want =
      R"([{"file":"s.csv","message":"1 future-dated transaction(s) skipped (e.g. )"
      R"(scheduled pre-authorized payments that haven't cleared yet)."},)"
      R"x({"file":"(date-filter)","message":"2 transaction(s) dropped because their date )x"
      R"(was missing or not in YYYY-MM-DD form (likely a loader bug). Sample: )"
      R"(s.csv:'SHORT DATE', s.csv:'NO DATE'"}])";
  // The future note is filed under the source file. The malformed dates go under "(date-filter)"
  // with a sample naming file and vendor.
  EXPECT_EQ(out.notes.dump(), want);
  // Only TODAY survives, and it lands in its own month, 2025-05, even though the run targets
  // 2025-04.
  EXPECT_EQ(out.touched_months, (std::vector<std::string>{"2025-05"}));
}

TEST_F(PipelineTest, UnreadableMonthIsLeftAlone) {
  // Stored text that is not valid JSON makes April's merge fail.
  test::write_file(dir / "processed/2025-04.json", "{broken");
  test::write_file(dir / "in/s.csv", "2025-04-01,A,1\n2025-03-01,B,2\n");
  auto out = run({dir / "in/s.csv"});
  // March is still written. April's file keeps its broken text byte for byte, and the failure is
  // reported under "<merge of 2025-04>".
  EXPECT_EQ(out.touched_months, (std::vector<std::string>{"2025-03"}));
  ASSERT_EQ(out.skipped_files.size(), 1u);
  EXPECT_EQ(out.skipped_files[0]["file"], "<merge of 2025-04>");
  EXPECT_EQ(out.skipped_files[0]["reason"].get<std::string>().rfind(
                "existing processed/2025-04.json could not be read: ", 0),
            0u);
  EXPECT_EQ(test::read_file(dir / "processed/2025-04.json"), "{broken");
  EXPECT_NE(log.str().find("[error] merge failed for 2025-04: "), std::string::npos);
}

TEST_F(PipelineTest, StoredRecordWithoutRequiredFieldFailsOnlyItsMonth) {
  // The stored row has only an id and a date, so April's month cannot be saved.
  const std::string stored =
      R"({"month": "2025-04", "transactions": [{"id": "x", "date": "2025-04-09"}]})";
  test::write_file(dir / "processed/2025-04.json", stored);
  test::write_file(dir / "in/s.csv", "2025-04-01,A,1\n");
  auto out = run({dir / "in/s.csv"});
  // Nothing is written, the failure is reported under "<save of 2025-04>", and the stored text
  // stays as it was.
  EXPECT_TRUE(out.touched_months.empty());
  ASSERT_EQ(out.skipped_files.size(), 1u);
  EXPECT_EQ(out.skipped_files[0]["file"], "<save of 2025-04>");
  EXPECT_EQ(test::read_file(dir / "processed/2025-04.json"), stored);
  EXPECT_NE(log.str().find("[warn] no transactions found under 1 input file(s).\n"),
            std::string::npos);
}

TEST_F(PipelineTest, MonthsThatFailKeepTheirPlaceAmongTheLinesAndTheOthersAreSaved) {
  const std::string unsaved =
      R"({"month": "2025-04", "transactions": [{"id": "x", "date": "2025-04-09"}]})";
  test::write_file(dir / "processed/2025-03.json", "{broken");
  test::write_file(dir / "processed/2025-04.json", unsaved);
  // A stored row without an amount: its month's text cannot be made.
  const std::string february =
      R"({"month": "2025-02", "transactions": [{"id": "y", "date": "2025-02-09"}]})";
  test::write_file(dir / "processed/2025-02.json", february);
  // One row per month from January to May. March fails at merge, February and April fail at save,
  // and January and May are written.
  test::write_file(dir / "in/s.csv",
                   "2025-01-03,A,1\n2025-02-03,B,2\n2025-03-03,C,3\n2025-04-03,D,4\n"
                   "2025-05-03,E,5\n");
  auto out = run({dir / "in/s.csv"});
  EXPECT_EQ(out.touched_months, (std::vector<std::string>{"2025-01", "2025-05"}));
  std::vector<std::string> lines;
  std::istringstream in(log.str());
  for (std::string line; std::getline(in, line);) {
    // Only the message head is kept: the path of each written file, and each error up to its first
    // colon.
    if (line.rfind("[ok] wrote", 0) == 0) lines.push_back(line.substr(0, line.find(" (")));
    if (line.rfind("[error]", 0) == 0) lines.push_back(line.substr(0, line.find(':')));
  }
  // The merge failure comes first. The save results then follow month order, with the failures in
  // their places between the months that were written.
  const std::vector<std::string> expected = {
      "[error] merge failed for 2025-03", "[ok] wrote " + (dir / "processed/2025-01.json").string(),
      "[error] save failed for 2025-02", "[error] save failed for 2025-04",
      "[ok] wrote " + (dir / "processed/2025-05.json").string()};
  EXPECT_EQ(lines, expected) << log.str();
  EXPECT_EQ(test::read_file(dir / "processed/2025-04.json"), unsaved);
  EXPECT_EQ(test::read_file(dir / "processed/2025-03.json"), "{broken");
  EXPECT_EQ(test::read_file(dir / "processed/2025-02.json"), february);
  // A save given up takes its temporary file with it.
  for (const auto& e : fs::directory_iterator(dir / "processed"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// The months are written first and published together: one whose name cannot be replaced
// (a folder took it while the run went on) keeps its place among the lines, and the others
// are still published.
TEST_F(PipelineTest, AMonthWhoseNameCannotBeReplacedIsSkippedAndTheOthersArePublished) {
  // The categorizer runs before the months are published. Writing a file under
  // processed/2025-02.json makes that name a directory when February's turn comes.
  deps.categorize = [this](const std::vector<Transaction>&, const Json&) {
    test::write_file(dir / "processed/2025-02.json/kept", "the user's");
    return Json::object();
  };
  test::write_file(dir / "in/s.csv", "2025-01-03,A,1\n2025-02-03,B,2\n2025-03-03,C,3\n");
  auto out = run({dir / "in/s.csv"});
  EXPECT_EQ(out.touched_months, (std::vector<std::string>{"2025-01", "2025-03"}));
  const fs::path february = dir / "processed/2025-02.json";
  // The reason carries the OS error text for a directory in the way, with the full path.
  EXPECT_EQ(out.skipped_files.dump(),
            R"([{"file":"<save of 2025-02>","reason":"could not save processed/2025-02.json: )"
            R"([Errno 21] Is a directory: ')" +
                february.string() + R"('"}])");
  const std::string said = log.str();
  const size_t january = said.find("[ok] wrote " + (dir / "processed/2025-01.json").string());
  const size_t failed = said.find("[error] save failed for 2025-02");
  const size_t march = said.find("[ok] wrote " + (dir / "processed/2025-03.json").string());
  // The lines keep month order: January, then the February failure, then March.
  EXPECT_TRUE(january < failed && failed < march && march != std::string::npos) << said;
  EXPECT_EQ(test::read_file(february / "kept"), "the user's");
  EXPECT_EQ(month("2025-03")["transactions"].size(), 1u);
  for (const auto& e : fs::directory_iterator(dir / "processed"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(PipelineTest, LearnedCategoriesAreCachedAsLlm) {
  // The learned answer is keyed by the normalized vendor key "shop".
  learned["shop"] = {{"category", "Groceries"}, {"subcategory", "Supermarket"}};
  test::write_file(dir / "in/s.csv", "2025-04-01,SHOP,1\n2025-04-02,TIM HORTONS,2\n");
  run({dir / "in/s.csv"});
  ASSERT_EQ(categorize_calls.size(), 1u);
  // Only SHOP is sent. The other vendor is resolved from the seeded cache and never reaches the
  // categorizer.
  ASSERT_EQ(categorize_calls[0].size(), 1u);
  EXPECT_EQ(categorize_calls[0][0].vendor_key, "shop");
  EXPECT_EQ(month("2025-04")["transactions"][0]["category"], "Groceries");
  Json cache = load_json(dir / "category_cache.json");
  // A learned answer is stored in the cache with source "llm".
  EXPECT_EQ(cache["vendors"]["shop"].dump(),
            R"({"category":"Groceries","subcategory":"Supermarket","source":"llm"})");
  EXPECT_EQ(cache["_meta"]["version"], 1);
}

TEST_F(PipelineTest, FailingCategorizerLeavesRowsAndCache) {
  const std::string cache_before = test::read_file(dir / "category_cache.json");
  // A throwing categorizer does not fail the run.
  deps.categorize = [](const std::vector<Transaction>&, const Json&) -> Json {
    throw RuntimeError("service down");
  };
  test::write_file(dir / "in/s.csv", "2025-04-01,SHOP,1\n2025-04-02,MARKET,2\n");
  auto out = run({dir / "in/s.csv"});
  const std::string want =
      R"x([{"file":"(categorizer)","message":"Categorization step failed: service down. )x"
      R"(2 transaction(s) saved as 'Uncategorized'; re-run the pipeline to retry."}])";
  // Both rows are counted in the note under "(categorizer)" and saved as "Uncategorized". The
  // cache file stays byte-identical.
  EXPECT_EQ(out.notes.dump(), want);
  EXPECT_EQ(month("2025-04")["transactions"][0]["category"], "Uncategorized");
  EXPECT_EQ(test::read_file(dir / "category_cache.json"), cache_before);
}

TEST_F(PipelineTest, MissingFolderEndsEarly) {
  log.str("");
  // With no files given, the run looks at raw/<month> under the data folder. Here that folder is
  // absent, so the run stops after one warning and writes no bundle.
  auto out = process("2025-04", std::nullopt, {}, deps, log);
  EXPECT_EQ(log.str(),
            "[warn] " + (dir / "raw/2025-04").string() + " does not exist; nothing to process.\n");
  EXPECT_FALSE(fs::exists(dir / "dashboard_data.json"));
  EXPECT_TRUE(out.touched_months.empty());
}

TEST_F(PipelineTest, FolderCandidatesByExactExtension) {
  // Of these names, the progress lines show 4 taken: ".hidden.csv", "A.CSV", "b.csv" and "e.json".
  // "c.Csv", "d.txt" and the file in the subfolder are passed over.
  for (const char* name : {"b.csv", "A.CSV", ".hidden.csv", "c.Csv", "d.txt", "e.json"})
    test::write_file(dir / "raw/2025-04" / name, "2025-04-01,X,1\n");
  test::write_file(dir / "raw/2025-04/sub/f.csv", "2025-04-01,Y,1\n");
  log.str("");
  process("2025-04", std::nullopt, {}, deps, log);
  const std::string& l = log.str();
  // The order is byte order of the names: '.' before 'A' before 'b' before 'e'.
  EXPECT_NE(l.find("PROGRESS:1:4:.hidden.csv\nPROGRESS:2:4:A.CSV\nPROGRESS:3:4:b.csv\n"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("PROGRESS:4:4:e.json\n"), std::string::npos);
}

TEST(CacheResolver, WholeWordsLongestThenRank) {
  Json vendors = Json::parse(R"({
    "_meta": {"category": "X"},
    "tim hortons": {"category": "Restaurants", "subcategory": "Coffee Shop", "source": "seed"},
    "abc def": {"category": "Seed", "subcategory": "S", "source": "seed"},
    "xyz uvw": {"category": "User", "subcategory": "U", "source": "user"},
    "aaa bbb": {"category": "First", "subcategory": "F", "source": "llm"},
    "ccc ddd": {"category": "Second", "subcategory": "F", "source": "llm"},
    "empty": {}
  })");
  detail::CacheResolver r(vendors);
  auto cat = [&](const std::string& key) {
    const Json* hit = r.lookup(key);
    // "-" means no entry matched, and "{}" means an entry matched but has no category.
    return hit ? hit->value("category", std::string("{}")) : std::string("-");
  };
  EXPECT_EQ(cat("tim hortons toronto"), "Restaurants");
  // "tim hortons" is not matched inside the longer word "tim hortonsville": keys match whole words
  // only.
  EXPECT_EQ(cat("tim hortonsville"), "-");
  // Both keys are 7 characters long, and the user entry wins over the seed entry.
  EXPECT_EQ(cat("abc def xyz uvw"), "User");
  // Between two "llm" entries of equal length, "aaa bbb" wins, even though "ccc ddd" comes first
  // in the vendor key.
  EXPECT_EQ(cat("ccc ddd aaa bbb"), "First");
  EXPECT_EQ(cat(""), "-");
  EXPECT_EQ(cat("empty"), "{}");  // found as a word of itself
}

// Keys are tried only where their first word is one of the vendor key's words: the answers stay
// those of trying every key in turn, also for keys of odd shape.
TEST(CacheResolver, KeysOfEveryShapeAreFoundAsBefore) {
  Json vendors = Json::parse(R"({
    "_meta": {"category": "Meta"},
    "shop": {"category": "Short", "source": "seed"},
    "shop mart": {"category": "Long", "source": "seed"},
    "mart": {"category": "Mart", "source": "user"},
    " spaced": {"category": "Lead"},
    "two  gaps": {"category": "Gaps"},
    "tail ": {"category": "Tail"},
    "x": {}
  })");
  detail::CacheResolver r(vendors);
  struct Case {
    const char* key;
    const char* category;
  } cases[] = {
      {"big shop mart", "Long"},  // the longer key, though "shop" comes first
      {"mart shop", "Mart"},      // same length: the user's before the seed's
      {"shopping mart", "Mart"},
      {"shopping", "-"},
      {"a  spaced", "Lead"},  // a key with a leading space
      {"a spaced", "-"},
      {"two  gaps here", "Gaps"},
      {"two gaps", "-"},
      {"tail  end", "Tail"},
      {"tail end", "-"},
      {"_meta", "Meta"},  // an entry by its own name
      {"x y", "{}"},      // an empty entry, found as a word
      {"shop", "Short"},
  };
  for (const auto& c : cases) {
    const Json* hit = r.lookup(c.key);
    EXPECT_EQ(hit ? hit->value("category", std::string("{}")) : "-", c.category) << c.key;
    // Asking again returns the same pointer, so repeated lookups agree.
    EXPECT_EQ(r.lookup(c.key), hit) << "asked again: " << c.key;
  }
}

// Rows past the run's budget wait in a temporary file: a run that spills writes what one that
// does not writes, on an import and on a re-import over edited months, and the file never has
// a name in any folder.
TEST(PipelineSpill, RowsPastTheBudgetComeBackFromTheirFileUnchanged) {
  std::string lines;
  // Each generated row alternates between March and April and puts a quoted letter in the vendor,
  // so the spilled rows must round-trip quotes.
  for (int i = 0; i < 3000; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "2025-0%d-%02d,SHOP %d \"%c\",%d.%02d\n", 3 + i % 2,
                  1 + i % 28, i % 40, 'a' + i % 26, i % 300, i % 100);
    lines += line;
  }
  // The first 500 characters are appended again, so some ids repeat and the later copy must win in
  // both runs.
  lines += lines.substr(0, 500);  // rows again: the later of each id stays
  test::TempDir folders[2];       // the data folders, made before the temporary folder is moved
  test::TempDir tmp;
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string kept_tmpdir = old_tmpdir ? old_tmpdir : "";
  // Pointing TMPDIR at `tmp` puts any spill file where the categorizer can look for it. The old
  // value is put back once both budgets have run.
  setenv("TMPDIR", tmp.path().c_str(), 1);

  std::vector<std::string> outputs[2];
  size_t open_in_tmp = 0;
  // The default budget presumably holds all 3000 rows. The 4096 budget forces a spill, and each
  // budget writes into its own data folder.
  for (size_t budget : {RowStore::kDefaultBudget, size_t{4096}}) {
    const test::TempDir& data = folders[budget == 4096];
    test::seed_data_folder(data.path());
    init_data_paths(data.path());
    test::write_file(data / "in/s.csv", lines);
    PipelineDeps deps;
    deps.row_budget = budget;
    deps.detect = [](const fs::path&) { return std::string("testsrc"); };
    deps.load = [](const fs::path& p, const Json&, Json*, const Sink& s) {
      load_lines(
          p,
          [&s](Transaction&& t) {
            // A raw object with a null field checks that nested JSON and nulls come back unchanged
            // from the spill file.
            t.raw = Json::object({{"Description", t.vendor_raw}, {"Memo", nullptr}});
            s(std::move(t));
          },
          "testsrc");
    };
    deps.categorize = [&](const std::vector<Transaction>&, const Json&) {
      // The rows wait now; a spilled run holds its file open with no name.
      std::error_code ec;
      // While rows wait, `tmp` has no entries. The scan of /proc/self/fd, a Linux interface,
      // counts descriptors still open on a path inside `tmp`.
      EXPECT_TRUE(fs::is_empty(tmp.path(), ec));
      for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind(tmp.path().string(), 0) == 0) ++open_in_tmp;
      }
      return Json::parse(R"({"shop 7 g": {"category": "Food", "subcategory": "Cafe"}})");
    };
    deps.today = [] { return std::string("2025-05-10"); };
    std::vector<std::string>& out = outputs[budget == 4096];
    // The first pass imports. The second re-imports over April after the user edits made at the
    // end of the first pass.
    for (int pass = 0; pass < 2; ++pass) {
      std::ostringstream log;
      process("2025-04", std::nullopt, {data / "in/s.csv"}, deps, log);
      std::string text = log.str();
      // Each run's log names its own data folder, so the path is replaced with "DATA" before the
      // two budgets are compared.
      for (size_t at; (at = text.find(data.path().string())) != std::string::npos;)
        text.replace(at, data.path().string().size(), "DATA");
      out.push_back(text);
      // Each pass adds five entries: the log and then these four files. Entry 7 is therefore April
      // after the re-import.
      for (const char* name : {"processed/2025-03.json", "processed/2025-04.json",
                               "dashboard_data.json", "category_cache.json"})
        out.push_back(test::read_file(data / name));
      // A user's edits, for the re-import to keep.
      Json month = load_json(data / "processed/2025-04.json");
      month["transactions"][5]["notes"] = "mine";
      month["transactions"][9]["category"] = "Travel";
      save_json(data / "processed/2025-04.json", month);
    }
  }
  if (old_tmpdir) {
    setenv("TMPDIR", kept_tmpdir.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_GT(open_in_tmp, 0u);
  // The spill file leaves nothing behind in `tmp`.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  ASSERT_EQ(outputs[0].size(), outputs[1].size());
  for (size_t i = 0; i < outputs[0].size(); ++i) EXPECT_EQ(outputs[0][i], outputs[1][i]) << i;
  // The re-import kept the user's note.
  EXPECT_NE(outputs[0][7].find("\"notes\": \"mine\""), std::string::npos);
}

}  // namespace
}  // namespace dkt
