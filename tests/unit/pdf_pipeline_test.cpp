// PDF statements through the month pipeline with real detection, dispatch and pdftotext.
#include <gtest/gtest.h>

#include <sstream>

#include "processing/loaders/detect.hpp"
#include "processing/loaders/generic_pdf.hpp"
#include "processing/month/process_month.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "tests/unit/support/pdf_fixture.hpp"
#include "tests/unit/support/pdf_sample_statements.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace dkt {
namespace {

using test_support::ScopedEnv;

// Each test gets its own data folder in a temporary directory, seeded and registered with
// init_data_paths before the inbox is created inside it.
class PdfPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    test::seed_data_folder(data_);
    init_data_paths(data_);
    inbox_ = data_ / "inbox";
    fs::create_directory(inbox_);
  }

  // Detection, loading and the generic fallback are the real functions. Categorizing returns an
  // empty object, and today is fixed at 2026-02-01, so rows dated later are dropped the same way
  // on every run.
  static PipelineDeps deps() {
    PipelineDeps d;
    d.detect = detect_portal;
    d.load = load_any;
    d.generic_pdf = load_generic_pdf;
    d.categorize = [](const std::vector<Transaction>&, const Json&) { return Json::object(); };
    d.today = [] { return std::string("2026-02-01"); };
    return d;
  }

  // Reads the processed file for one month key, such as "2026-01", as written by process.
  Json month(const std::string& key) const {
    return load_json(data_ / "processed" / (key + ".json"));
  }

  // temp_ is declared before data_, so it is constructed first and data_ can take its path.
  test::TempDir temp_;
  const fs::path data_ = temp_.path();
  fs::path inbox_;
};

TEST_F(PdfPipeline, WiseNoteAndGenericFallbackForAFailedExtraction) {
  const fs::path chequing = inbox_ / "chequing-2026-01.pdf";
  const fs::path wise = inbox_ / "wise-2025-01.pdf";
  test_support::write_text_pdf(chequing, test_support::chequing_statement());
  test_support::write_text_pdf(wise, test_support::wise_statement());
  // The loaders' tool fails its first extraction (the chequing loader's) and works afterwards;
  // detection probes with pdftotext from PATH and is not affected.
  const fs::path tool = inbox_.parent_path() / "flaky-pdftotext";
  // The tool and its marker sit beside the inbox rather than in it, so the pipeline does not see
  // them as input files.
  const fs::path marker = inbox_.parent_path() / "flaky-ran";
  test_support::write_script(tool, "if [ ! -e '" + marker.string() + "' ]; then : > '" +
                                       marker.string() + "'; exit 1; fi\nexec pdftotext \"$@\"\n");
  ScopedEnv env("DKT_PDFTOTEXT", tool.string());

  std::ostringstream out;
  // Processing is asked for 2026-01, but rows go to the month of their own dates, so the statement
  // dated January 2025 touches 2025-01 too.
  const auto outcome = process("2026-01", inbox_, {}, deps(), out);

  EXPECT_EQ(outcome.touched_months, (std::vector<std::string>{"2025-01", "2026-01"}));
  EXPECT_EQ(outcome.skipped_files, Json::array());
  // Both files produce notes and neither is skipped: the first reports the fallback after the
  // failed extraction with its row count, the second the multi-currency statement's partial parse.
  EXPECT_EQ(outcome.notes,
            (Json::array({
                {{"file", "chequing-2026-01.pdf"},
                 {"message", "bmo_chq_pdf parser failed; fell back to generic: 6 txs."}},
                {{"file", "wise-2025-01.pdf"},
                 {"message",
                  "Wise PDF parsed: 4 transaction(s) extracted. Some currency-conversion rows "
                  "may be missed. For full fidelity, export from Wise → Statements as CSV."}},
            })));
  EXPECT_NE(out.str().find("[fallback] chequing-2026-01.pdf — bmo_chq_pdf failed (PDF has no "
                           "extractable text (it may be scanned/image-only or "
                           "password-protected). Export a text-native PDF or CSV instead.); "
                           "generic recovered 6 txs\n"),
            std::string::npos)
      << out.str();

  // The generic reading of the chequing statement: no column split, so the deposit is
  // positive; the December row falls in December 2026, after "today", and is dropped; the
  // totals row is no balance row to it and takes the amount before the last.
  const Json january_month = month("2026-01");
  std::vector<std::pair<std::string, double>> january;
  // Each January row is checked as coming from the generic loader, and its description and amount
  // are kept in order.
  for (const auto& t : january_month.at("transactions")) {
    EXPECT_EQ(t.at("portal"), "generic");
    january.emplace_back(t.at("vendor_raw"), t.at("amount"));
  }
  EXPECT_EQ(january, (std::vector<std::pair<std::string, double>>{
                         {"Online Bill Payment HYDRO ONE", 86.40},
                         {"Deposit", 1000.00},
                         {"Service fee adjustment", 2.50},
                         {"INTERAC e-Transfer from JORDAN LEE", 35.00},
                         {"Café Olé Montréal", 12.00},
                         {"Closing totals 303.15", 1035.00},
                     }));
  const Json wise_month = month("2025-01");
  // The second file's rows land in 2025-01, and the first row's account names its currency.
  ASSERT_EQ(wise_month.at("transactions").size(), 4u);
  EXPECT_EQ(wise_month.at("transactions")[0].at("account"), "Wise (CAD)");
}

// The run stops at the 200 ms limit from DKT_PDFTOTEXT_TIMEOUT_MS instead of waiting for the
// 30-second sleep; the file is skipped and no month is touched.
TEST_F(PdfPipeline, AToolThatHangsSkipsTheFileWithTheTimeOut) {
  const fs::path pdf = inbox_ / "chequing.pdf";
  test_support::write_text_pdf(pdf, test_support::chequing_statement());
  const fs::path tool = inbox_.parent_path() / "hanging-pdftotext";
  test_support::write_script(tool, "exec sleep 30\n");
  ScopedEnv env("DKT_PDFTOTEXT", tool.string());
  ScopedEnv limit("DKT_PDFTOTEXT_TIMEOUT_MS", "200");

  std::ostringstream out;
  const auto outcome = process("2026-01", inbox_, {}, deps(), out);

  // The message quotes each argument separately, with "-" sending the text to standard output.
  const std::string message =
      "Command '" + tool.string() + "' '-layout' '" + pdf.string() + "' '-' timed out after 200 ms";
  EXPECT_TRUE(outcome.touched_months.empty());
  EXPECT_EQ(outcome.skipped_files,
            (Json::array({{{"file", "chequing.pdf"}, {"reason", message}}})));
  // The same reason appears in the skipped list and on the console line.
  EXPECT_NE(out.str().find("[skip] chequing.pdf — " + message + "\n"), std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace dkt
