/*
 * Tests how a file is matched to a portal: `detect_portal` goes by the file name, by the column
 * and date-header words near the top of its text, or, for a PDF, by the layout text of its pages,
 * and `load_any` hands the file to the loader of the portal it finds. The `detail` helpers for
 * date header lines and generic PDF transaction lines are tested on their own. Test PDFs are drawn
 * with cairo so that text extraction gives the lines back. Each case writes its file into a fresh
 * temporary folder, and one test empties PATH to show what a PDF becomes without the text tool.
 */
#include "processing/loaders/detect.hpp"

#include <cairo-pdf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace dkt {
namespace {

// `mkdtemp` overwrites the trailing XXXXXX in place, so the pattern has to live in a writable
// buffer; `data()` of a non-const string gives one.
fs::path make_temp_dir() {
  std::string pattern = (fs::path(::testing::TempDir()) / "detect_XXXXXX").string();
  return fs::path(::mkdtemp(pattern.data()));
}

// A one-page PDF with each line at a fixed position in a monospace font, so the layout
// text of the page gives the lines back.
void write_pdf(const fs::path& path, const std::vector<std::string>& lines) {
  // 612 by 792 points is a US Letter page.
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10);
  // Baselines start 60 points down and step 14 points, more than the 10-point font, so no two
  // lines overlap in the layout text.
  double y = 60;
  for (const auto& line : lines) {
    cairo_move_to(cr, 50, y);
    cairo_show_text(cr, line.c_str());
    y += 14;
  }
  // The context goes first; finishing the surface writes the PDF out before `detect_portal` reads
  // it.
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

// `name_` keeps the caller's pointer rather than a copy, so the name must outlive the object;
// every use here passes a string literal.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each case is a file name, optional content and the portal expected for it.
TEST(Detect, ByNameAndText) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no such file
    std::string portal;
  };
  const std::string paypal_header =
      "\"Date\",\"Time\",\"TimeZone\",\"Name\",\"Type\",\"Status\",\"Currency\",\"Gross\"\n";
  const std::string ws_header = "Date,Transaction Type,Description,Amount,Balance\n";
  // 4,080 two-byte "é" make 8,160 bytes but only 4,080 characters. "Posted,X" then still starts
  // inside the first 4,096 characters. With 16 more "y" the line reaches 4,096 characters before
  // its newline, and the header falls outside the limit.
  std::string accents(4080 * 2, '\0');
  // Each step swaps two placeholder NUL bytes for the two bytes of one "é", so the length never
  // changes.
  for (size_t i = 0; i < accents.size(); i += 2) accents.replace(i, 2, "\xC3\xA9");
  // At 5,000 characters this first line alone passes the 4,096 limit, so the bmo words on the next
  // line are never read.
  const std::string long_line(5000, 'x');

  const std::vector<Case> cases = {
      // JSON files go by name alone, compared in lower case.
      {"plaid_x_20240101T000000.removed.json", std::nullopt, "plaid_removed"},
      {"plaid_x.json", "{}", "plaid"},
      {"PLAID_X.JSON", std::nullopt, "plaid"},
      {"PLAID.JSON", std::nullopt, "unknown"},
      {"simplefin_simplefin_bank_20240101T000000.json", std::nullopt, "simplefin"},
      {"export.json", "{\"first bank card\": \"transaction amount\"}", "unknown"},
      // Column words.
      {"export.csv", "First Bank Card,Date Posted,Transaction Amount,Description\n", "bmo"},
      {"export.csv", paypal_header, "paypal"},
      {"export.csv", "Date, Time, TimeZone, Name, Type, Status, Balance\n", "paypal"},
      {"export.csv", "Date,Name,Gross,Currency\n", "paypal"},
      {"export.csv", "Date,Details,Amount\n2024-01-02,INSTACART*COSTCO,-3.00\n", "instacart"},
      {"export.csv", "Transaction Date,Description,Amount\n01/02/2024,COFFEE,-3.00\n", "chase"},
      // Any "credit" or "debit" in the head turns chase away, down to the date header.
      {"export.csv", "Transaction Date,Description,Amount\n01/02/2024,CREDIT CARD PAYMENT,-3.00\n",
       "generic_csv"},
      {"export.csv", "Transaction Date,Description,Debit,Amount\n", "generic_csv"},
      {"export.csv", "Date,Description,CAD$,USD$\n", "rbc"},
      {"my_wealthsimple.csv", ws_header, "wealthsimple_cash"},
      {"export.csv", ws_header, "generic_csv"},
      // File-name words, in list order rather than position.
      {"paypal-to-bmo.csv", "hello\n", "bmo"},
      {"otherwise.csv", "Date,Amount\n", "wise_csv"},
      {"EQ-Bank.csv", "", "eqbank"},
      {"capital-one.txt", "", "capitalone"},
      // Unreadable files can only go by name.
      {"stripe_gone.csv", std::nullopt, "stripe"},
      {"gone.csv", std::nullopt, "unknown"},
      // Date header: only the first 15 lines, only the first 4,096 characters.
      {"notes.txt", "just some words\nno delimiters here\n", "unknown"},
      {"export.csv", std::string(15, '\n') + "Date,Amount\n", "unknown"},
      {"export.csv", std::string(14, '\n') + "Date,Amount\n", "generic_csv"},
      {"export.csv", long_line + "\nFirst Bank Card,Transaction Amount\n", "unknown"},
      {"export.csv", accents + "\nPosted,X\n", "generic_csv"},
      {"export.csv", accents + std::string(16, 'y') + "\nPosted,X\n", "unknown"},
      {"export.csv", "Posted\xFF,X\n", "generic_csv"},
      {"export", "When|What\n", "generic_csv"},
  };
  // A case without content writes no file, so only its name can decide.
  const fs::path dir = make_temp_dir();
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    EXPECT_EQ(detect_portal(path), c.portal)
        << c.name << ": " << c.content.value_or("(none)").substr(0, 60);
    fs::remove(path);
  }
  // A folder cannot be read as text, so only its name can match here.
  fs::create_directory(dir / "bmo_folder.csv");
  EXPECT_EQ(detect_portal(dir / "bmo_folder.csv"), "bmo");
  fs::remove_all(dir);
}

TEST(Detect, PdfByItsFirstPages) {
  struct Case {
    std::vector<std::string> lines;
    std::string portal;
  };
  // A generic PDF needs three dated lines that carry amounts: two give "unknown".
  const std::vector<Case> cases = {
      {{"Wise Payments Ltd.", "Statement"}, "wise_pdf"},
      {{"Account summary", "For the period ending April 30, 2024"}, "bmo_chq_pdf"},
      {{"Statement date Apr 3, 2024", "Mastercard", "Minimum payment $10.00"}, "bmo_mc_pdf"},
      {{"Thank you for banking with BMO"}, "bmo_chq_pdf"},
      {{"Jan 5 Coffee 4.50", "Jan 6 Books 12.00", "Jan 7 Lunch 1,204.10"}, "generic_pdf"},
      {{"Jan 5 Coffee 4.50", "Jan 6 Books 12.00"}, "unknown"},
      // A date alone on a line pairs with the amount on the next: one hit.
      {{"Jan 5", "Coffee 4.50", "Jan 6 Books 12.00", "Jan 7 Lunch 8.00"}, "generic_pdf"},
      {{"Jan 5", "Coffee 4.50", "Jan 6 Books 12.00"}, "unknown"},
      {{"Nothing to see here"}, "unknown"},
  };
  const fs::path dir = make_temp_dir();
  for (const auto& c : cases) {
    const fs::path path = dir / "statement.pdf";
    write_pdf(path, c.lines);
    // Each case overwrites the same statement.pdf.
    EXPECT_EQ(detect_portal(path), c.portal) << c.lines[0];
  }
  // The upper-case extension still takes the PDF path, and text that is no PDF gives "unknown",
  // not a CSV portal or "bmo".
  std::ofstream(dir / "fake.PDF") << "Date,Amount\nthis is no pdf, bmo\n";
  EXPECT_EQ(detect_portal(dir / "fake.PDF"), "unknown");
  fs::remove_all(dir);
}

TEST(Detect, PdfWithoutTheToolOnPathIsUnknown) {
  const fs::path dir = make_temp_dir();
  const fs::path path = dir / "statement.pdf";
  write_pdf(path, {"For the period ending April 30, 2024"});
  // Detecting it first shows that the "unknown" below comes from the missing tool, not from the
  // page.
  ASSERT_EQ(detect_portal(path), "bmo_chq_pdf");
  {
    ScopedEnv tool("DKT_PDFTOTEXT", "/usr/bin/pdftotext");
    // The folder is never created, so no program can be found on PATH.
    ScopedEnv no_tools("PATH", (dir / "empty").string());
    EXPECT_EQ(detect_portal(path), "unknown");
  }
  fs::remove_all(dir);
}

TEST(Detect, DateHeaderLine) {
  // A true case needs a header word and a comma, semicolon, tab or pipe; the same words split by a
  // space are false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Date,Amount", true},
      {"Transfer;Value", true},
      {"POSTED\tX", true},
      {"when|what", true},
      {"Date Amount", false},
      {"Amount,Value", false},
      {"Settled on, Effective", true},
      {"", false},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(detail::is_date_header_line(line), expected) << line;
  }
}

// Amounts need two decimals: "3.0" stops the third line from counting. A date-only line followed
// by more dates never pairs.
TEST(Detect, GenericPdfLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024-01-05 A 1.00\n01/06/2024 B 2.00\n7 Jan 2024 C (3.00)\n", true},
      {"January 5, 2024 A 1.00 CR\nApr. 6 B 2.00\n  \n\nMar 7 C 3.00\n", true},
      {"Jan 5 A 1.00\nJan 6 B 2.00\nno date 3.00\n", false},
      {"Jan 5 A 1.00\nJan 6 B 2.00\nJan 7 C 3.0\n", false},
      {"Jan 5\nJan 6\nJan 7\nA 4.00\n", false},
      {"Jan 5\nJan 6\nJan 7 A 4.00\n", false},
      // The line after a date-only line still counts on its own turn.
      {"Jan 4 X 1.00\nJan 5\nJan 6\nJan 7 A 4.00\n", true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(detail::has_generic_pdf_lines(text), expected) << text;
  }
}

TEST(Detect, LoadAnyDispatchesOnTheDetectedPortal) {
  // `DKT_FIXTURES` comes from the build as a path to the test data.
  const fs::path fixtures = fs::path(DKT_FIXTURES) / "institution_csv";
  const Json portals = Json::object();
  std::vector<Transaction> rows;
  const Sink keep = [&](Transaction&& t) { rows.push_back(std::move(t)); };

  // A null notes pointer means the caller wants no notes.
  load_any(fixtures / "chase_card.csv", portals, nullptr, keep);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].portal, "chase");

  Json notes = Json::array();
  rows.clear();
  // The ambiguous PayPal file still loads both rows and adds one note to the array it is given.
  load_any(fixtures / "paypal_ambiguous.csv", portals, &notes, keep);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(notes.size(), 1u);

  const fs::path dir = make_temp_dir();
  std::ofstream(dir / "notes.txt") << "nothing here\n";
  rows.clear();
  // A file of no known portal gives no rows.
  load_any(dir / "notes.txt", portals, nullptr, keep);
  EXPECT_TRUE(rows.empty());

  // `rows` is still empty after the unknown file, so the count below is this file's alone; a
  // "Posted" header makes it a generic CSV.
  std::ofstream(dir / "export.csv") << "Posted,Amount\n2024-01-02,1.00\n";
  load_any(dir / "export.csv", portals, nullptr, keep);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].portal, "generic");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dkt
