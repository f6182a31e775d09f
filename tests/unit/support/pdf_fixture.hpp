// Statement PDFs for tests: monospace text drawn at fixed grid positions, so that
// `pdftotext -layout` gives back lines with the columns where they were drawn, and `-raw` gives
// the runs in drawing order. Also fake tools (shell scripts) and scoped environment changes.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace dkt::test_support {

namespace fs = std::filesystem;

// Text on the grid: starting at `column`, or ending just before it when `right` is set (amounts
// are right-aligned in their column).
struct Cell {
  size_t column;
  std::string text;
  bool right = false;
};
// One line of the grid holding the cells (later cells overwrite earlier ones where they meet).
std::string grid_line(std::initializer_list<Cell> cells);

// Lines of one page from the top; a line of dashes only is drawn as a ruled line. Runs of text
// separated by two or more spaces are drawn as separate pieces at their own columns.
using PdfPage = std::vector<std::string>;
void write_text_pdf(const fs::path& path, const std::vector<PdfPage>& pages);

// A page image without a text layer, as a scanner makes, under optional printed header lines.
void write_scanned_pdf(const fs::path& path, const std::vector<std::string>& header_lines);

// An executable shell script.
void write_script(const fs::path& path, const std::string& body);

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace dkt::test_support
