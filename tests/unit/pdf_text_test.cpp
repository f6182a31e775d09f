/*
 * Tests the pdftotext helpers and the statement-year rules the loaders share. resolve_pdftotext
 * picks the tool from DKT_PDFTOTEXT or falls back to the name on PATH. pdftotext_mode runs the
 * tool with each argument passed on its own, and raises typed errors for missing text, a missing
 * or unrunnable tool, and a time-out. The year helpers decide which year a month-and-day row
 * belongs to. Small shell scripts replace the tool where a test needs fixed output, a failure or a
 * hang.
 */
#include "processing/loaders/pdf_text.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "processing/errors.hpp"
#include "processing/loaders/pdf_statements.hpp"
#include "processing/records/dates.hpp"
#include "processing/records/transaction.hpp"
#include "tests/unit/support/pdf_fixture.hpp"
#include "tests/unit/support/temp_dir.hpp"

namespace dkt::detail {
namespace {

using test_support::ScopedEnv;
using test_support::write_script;

// The exact text expected after the error type prefix when a PDF yields no usable text.
const char* kNoText =
    "PDF has no extractable text (it may be scanned/image-only or password-protected). Export a "
    "text-native PDF or CSV instead.";
// Expected when no tool can be found on PATH.
const char* kNotInstalled =
    "PDF processing tool not installed — install Poppler (brew install poppler / choco install "
    "poppler) and retry.";

// Returns the formatted error of whatever the action throws, or "(no error)", so that a missing
// throw shows up as a plain mismatch.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "(no error)";
}

// A one-page text PDF with a header, a period line, headings and two rows, used wherever real
// extraction must succeed.
fs::path statement_pdf(const fs::path& dir) {
  const fs::path pdf = dir / "statement.pdf";
  test_support::write_text_pdf(
      pdf,
      {{"Northern Lakes Credit Union          Statement of account",
        "Statement period Jan. 1, 2025 to Jan. 31, 2025",
        "Date     Description                          Amount        Balance",
        "Jan 5    Corner Bakery                          7.25         992.75",
        "Jan 9    Hardware Store                        19.99         972.76", "Page 1 of 1"}});
  return pdf;
}

// DKT_PDFTOTEXT is used only when it names an existing file; a missing path, a directory, an empty
// value or no variable at all gives the bare name "pdftotext".
TEST(PdfTool, ResolvesFromTheEnvironmentOnlyWhenTheFileExists) {
  const test::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path tool = dir / "my-pdftotext";
  write_script(tool, "exit 0\n");
  {
    ScopedEnv env("DKT_PDFTOTEXT", tool.string());
    EXPECT_EQ(resolve_pdftotext(), tool.string());
  }
  for (const std::string& value : {(dir / "missing").string(), dir.string(), std::string()}) {
    ScopedEnv env("DKT_PDFTOTEXT", value);
    EXPECT_EQ(resolve_pdftotext(), "pdftotext") << value;
  }
  ScopedEnv unset("DKT_PDFTOTEXT", std::nullopt);
  EXPECT_EQ(resolve_pdftotext(), "pdftotext");
}

// Runs the tool found on PATH: layout mode keeps the column spacing, while raw mode leaves single
// spaces between words.
TEST(PdfTool, ExtractsLayoutAndRawTextWithTheRealTool) {
  ScopedEnv unset("DKT_PDFTOTEXT", std::nullopt);
  const test::TempDir dir;
  const fs::path pdf = statement_pdf(dir.path());
  const std::string layout = pdftotext_mode(pdf, "layout");
  EXPECT_NE(layout.find("Jan 5    Corner Bakery"), std::string::npos) << layout;
  const std::string raw = pdftotext_mode(pdf, "raw");
  EXPECT_NE(raw.find("Jan 5 Corner Bakery 7.25 992.75"), std::string::npos) << raw;
}

TEST(PdfTool, PassesModeAndPathAsSeparateArguments) {
  const test::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path tool = dir / "echo-args";
  // Prints each argument on its own line, padded so the text counts as extractable.
  write_script(tool, "for a in \"$@\"; do echo \"[$a]\"; done; printf '%0120d\\n' 0\n");
  ScopedEnv env("DKT_PDFTOTEXT", tool.string());
  // Spaces, a semicolon and a command substitution in the name must reach the tool unchanged as
  // one argument.
  const fs::path odd = dir / "a b; $(rm -rf x).pdf";
  struct Case {
    fs::path pdf;
    std::string mode, args;
  };
  // An empty mode adds no flag, and the output argument is "-" in each case.
  const std::vector<Case> cases = {
      {odd, "layout", "[-layout]\n[" + odd.string() + "]\n[-]\n"},
      {odd, "raw", "[-raw]\n[" + odd.string() + "]\n[-]\n"},
      {odd, "", "[" + odd.string() + "]\n[-]\n"},
      // A file name that looks like an option stays a file name.
      {"-opw.pdf", "raw", "[-raw]\n[./-opw.pdf]\n[-]\n"},
  };
  for (const Case& c : cases) {
    const std::string out = pdftotext_mode(c.pdf, c.mode);
    // Only the prefix is compared, since the padding line follows the arguments.
    EXPECT_EQ(out.substr(0, c.args.size()), c.args) << c.pdf << " " << c.mode;
  }
}

TEST(PdfTool, FailuresRaiseTheirMessages) {
  const test::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path empty_bin = dir / "bin";
  fs::create_directory(empty_bin);
  const fs::path scanned = dir / "scanned.pdf";
  // A single header line on a scanned page is not enough to count as extractable text.
  test_support::write_scanned_pdf(
      scanned, {"NORTHERN LAKES CREDIT UNION - STATEMENT OF ACCOUNT - PAGE 1 OF 1 - CONFIDENTIAL"});
  const fs::path blank = dir / "blank.pdf";
  test_support::write_scanned_pdf(blank, {});
  const fs::path garbage = dir / "garbage.pdf";
  std::ofstream(garbage) << "%PDF-1.4\n\x01\x02 not really a PDF";
  const fs::path text_pdf = statement_pdf(dir);
  const fs::path not_executable = dir / "pdftotext-copy";
  test_support::write_script(not_executable, "exit 0\n");
  // Read and write for the owner only, so the file exists and resolves but cannot be run.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path hangs = dir / "hangs";
  write_script(hangs, "exec sleep 30\n");

  struct Case {
    std::string name;
    std::optional<std::string> tool;  // DKT_PDFTOTEXT
    std::optional<std::string> path;  // PATH
    fs::path pdf;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"scanned page with a header line", std::nullopt, std::nullopt, scanned,
       std::string("RuntimeError: ") + kNoText},
      {"image only", std::nullopt, std::nullopt, blank, std::string("RuntimeError: ") + kNoText},
      {"not a PDF at all", std::nullopt, std::nullopt, garbage,
       std::string("RuntimeError: ") + kNoText},
      {"no tool on PATH", std::nullopt, empty_bin.string(), text_pdf,
       std::string("RuntimeError: ") + kNotInstalled},
      {"tool file that cannot be run", not_executable.string(), std::nullopt, text_pdf,
       "OSError: Permission denied: '" + not_executable.string() + "'"},
      {"tool that hangs", hangs.string(), std::nullopt, text_pdf,
       "TimeoutError: Command '" + hangs.string() + "' '-layout' '" + text_pdf.string() +
           "' '-' timed out after 300 ms"},
  };
  for (const Case& c : cases) {
    // Only the hanging tool gets the short limit: a real extraction on a busy machine may
    // take longer than 300 ms.
    std::optional<ScopedEnv> limit;
    if (c.tool == hangs.string()) limit.emplace("DKT_PDFTOTEXT_TIMEOUT_MS", "300");
    // A nullopt tool unsets DKT_PDFTOTEXT, so the tool on PATH is used.
    ScopedEnv tool("DKT_PDFTOTEXT", c.tool);
    std::optional<ScopedEnv> path;
    // PATH is replaced only for the case that names it, where it points at an empty folder.
    if (c.path) path.emplace("PATH", *c.path);
    EXPECT_EQ(error_of([&] { pdftotext_mode(c.pdf, "layout"); }), c.error) << c.name;
  }
}

// Each loader must raise the no-text error from extraction before passing any row to its sink.
TEST(PdfTool, LoadersRaiseBeforeTheirFirstRow) {
  const test::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path scanned = dir / "scanned.pdf";
  test_support::write_scanned_pdf(scanned, {"BMO Bank of Montreal  Everyday Banking"});
  ScopedEnv unset("DKT_PDFTOTEXT", std::nullopt);
  for (auto* loader : {load_wise_pdf, load_bmo_chequing_pdf, load_bmo_mastercard_pdf}) {
    int rows = 0;
    EXPECT_EQ(error_of([&] { loader(scanned, [&](Transaction&&) { ++rows; }); }),
              std::string("RuntimeError: ") + kNoText);
    EXPECT_EQ(rows, 0);
  }
}

// A statement date line gives its year ahead of a previous-balance line. A period line gives the
// year of its first date, so a December-to-January period gives 2025. Here a date without the
// comma before the year does not match.
TEST(StatementYear, FirstPatternWithAYearInRangeWins) {
  const int this_year = std::stoi(today_local().substr(0, 4));
  struct Case {
    std::string text;
    int year;
  };
  const std::vector<Case> cases = {
      {"For the period ending January 09, 2026", 2026},
      {"Statement date Jan. 15, 2026\nPrevious balance Dec. 15, 2025", 2026},
      {"Statement period Dec. 16, 2025 to Jan. 15, 2026", 2025},
      {"Opened Mar 3, 2024", 2024},
      // A year out of range moves on to the next pattern.
      {"For the period ending June 30, 1999\nStatement date Jul 2, 2025", 2025},
      // Only the first match of each pattern counts.
      {"Opened Mar 3, 1999 ... Closed Apr 4, 2024", this_year},
      {"period ending January 09 2026", this_year},
      {"no dates here", this_year},
  };
  for (const Case& c : cases) EXPECT_EQ(statement_year(c.text), c.year) << c.text;
}

// statement_closing_month reads only "period ending" lines, in any letter case, while the _mc
// variant reads only statement date lines; 0 means no closing month was found.
TEST(StatementYear, ClosingMonthsAndTheRowYear) {
  EXPECT_EQ(statement_closing_month("for the PERIOD ENDING january 09, 2026"), 1);
  EXPECT_EQ(statement_closing_month("Statement date Jan. 15, 2026"), 0);
  EXPECT_EQ(statement_closing_month_mc("STATEMENT DATE DEC. 15, 2025"), 12);
  EXPECT_EQ(statement_closing_month_mc("For the period ending March 3, 2025"), 0);

  struct Case {
    int year, closing, month, day;
    std::string date;
  };
  // A row month after the closing month belongs to the year before. With year 2026 and closing
  // month 1, Dec 28 becomes 2025-12-28. With closing month 6 in 2025, July 1 becomes 2024-07-01
  // while June 30 stays in 2025. Closing month 0 keeps the given year.
  const std::vector<Case> cases = {
      {2026, 1, 12, 28, "2025-12-28"}, {2026, 1, 1, 5, "2026-01-05"},
      {2026, 0, 12, 28, "2026-12-28"}, {2025, 6, 6, 30, "2025-06-30"},
      {2025, 6, 7, 1, "2024-07-01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statement_row_date(c.year, c.closing, c.month, c.day), c.date);
  }
}

}  // namespace
}  // namespace dkt::detail
