/*
 * Draws PDF fixtures with cairo: text pages laid out on a monospace grid, and a scanned page whose
 * body is a bitmap; it also writes shell scripts and sets environment variables for a scope.
 * grid_line builds each line by placing cells at code-point columns, and Document::draw_line turns
 * that line back into positioned text runs, so columns built with grid_line line up in the PDF.
 * Document owns one surface and context, and finish runs after the last page to surface cairo
 * errors.
 */
#include "tests/unit/support/pdf_fixture.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace dkt::test_support {

namespace {

constexpr double kPageWidth = 612, kPageHeight = 792;  // US Letter, points
constexpr double kMargin = 30;
constexpr double kFontSize = 7;
constexpr double kRowHeight = 10;

// Counts code points in the first `end` bytes by skipping UTF-8 continuation bytes (10xxxxxx).
size_t code_points(const std::string& s, size_t end) {
  size_t n = 0;
  for (size_t i = 0; i < end && i < s.size(); ++i)
    n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  return n;
}

// Byte offset of code point `cp` in `s`, growing `s` with spaces when it is shorter.
size_t byte_at(std::string& s, size_t cp) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (n == cp) return i;
    ++n;
  }
  // Example: s = "ab" and cp = 4 leave n = 2, append two spaces and return 4, the new end.
  s.append(cp - n, ' ');
  return s.size();
}

bool is_rule(const std::string& line) {
  return line.size() >= 3 && line.find_first_not_of('-') == std::string::npos;
}

void check(cairo_status_t status, const char* what) {
  if (status != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(std::string(what) + ": " + cairo_status_to_string(status));
  }
}

struct Document {
  cairo_surface_t* surface;
  cairo_t* cr;
  double char_width;

  explicit Document(const fs::path& path)
      : surface(cairo_pdf_surface_create(path.c_str(), kPageWidth, kPageHeight)),
        cr(cairo_create(surface)) {
    cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, kFontSize);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, "M", &extents);
    // The font is monospace, so the advance of one glyph gives every column's width.
    char_width = extents.x_advance;
  }
  ~Document() {
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
  }
  void finish() {
    check(cairo_status(cr), "cairo");
    cairo_surface_finish(surface);
    check(cairo_surface_status(surface), "cairo pdf");
  }

  void draw_line(const std::string& line, size_t row) {
    // Rows are baselines one row height apart, the first at margin + 10 points, so row 0 sits
    // below the top margin.
    const double y = kMargin + kRowHeight * static_cast<double>(row + 1);
    if (is_rule(line)) {
      cairo_set_line_width(cr, 0.5);
      cairo_move_to(cr, kMargin, y - kRowHeight / 2 + 2);
      cairo_line_to(cr, kMargin + char_width * static_cast<double>(line.size()),
                    y - kRowHeight / 2 + 2);
      cairo_stroke(cr);
      return;
    }
    // Text is split into runs at two or more spaces; a single space stays inside a run. Each run
    // is drawn at the x of its code-point column, so "Date  Amount" becomes "Date" at column 0 and
    // "Amount" at column 6.
    size_t i = 0;
    while (i < line.size()) {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < line.size() && line.compare(end, 2, "  ") != 0) ++end;
      while (end > i && line[end - 1] == ' ') --end;
      cairo_move_to(cr, kMargin + char_width * static_cast<double>(code_points(line, i)), y);
      cairo_show_text(cr, line.substr(i, end - i).c_str());
      i = end;
    }
  }
};

}  // namespace

std::string grid_line(std::initializer_list<Cell> cells) {
  std::string line;
  for (const Cell& cell : cells) {
    const size_t width = code_points(cell.text, cell.text.size());
    // A right-aligned cell ends at its column and starts at 0 when it is wider; "12.50"
    // right-aligned at 20 spans columns 15 to 19. A later cell overwrites an earlier one where
    // they overlap.
    const size_t start =
        cell.right ? (cell.column >= width ? cell.column - width : 0) : cell.column;
    const size_t from = byte_at(line, start);
    const size_t to = byte_at(line, start + width);
    line.replace(from, to - from, cell.text);
  }
  return line;
}

void write_text_pdf(const fs::path& path, const std::vector<PdfPage>& pages) {
  Document doc(path);
  for (const PdfPage& page : pages) {
    for (size_t row = 0; row < page.size(); ++row) doc.draw_line(page[row], row);
    cairo_show_page(doc.cr);
  }
  doc.finish();
}

void write_scanned_pdf(const fs::path& path, const std::vector<std::string>& header_lines) {
  Document doc(path);
  for (size_t row = 0; row < header_lines.size(); ++row) doc.draw_line(header_lines[row], row);
  // The scanned body: grey bitmap strokes standing in for printed rows.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 300);
  cairo_t* painter = cairo_create(image);
  cairo_set_source_rgb(painter, 1, 1, 1);
  cairo_paint(painter);
  cairo_set_source_rgb(painter, 0.3, 0.3, 0.3);
  // Bars 14 pixels apart with varying widths (y = 20 gives 120 + 140 = 260); no text is drawn in
  // this area.
  for (int y = 20; y < 300; y += 14) {
    cairo_rectangle(painter, 10, y, 120 + (y * 7) % 250, 6);
  }
  cairo_fill(painter);
  cairo_destroy(painter);
  cairo_set_source_surface(doc.cr, image, kMargin, kMargin + 60);
  cairo_paint(doc.cr);
  cairo_surface_destroy(image);
  cairo_show_page(doc.cr);
  doc.finish();
}

void write_script(const fs::path& path, const std::string& body) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace dkt::test_support
