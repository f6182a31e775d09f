// Loaders for the PDF statements that detection recognises: Wise activity statements (raw text),
// BMO chequing/savings and BMO Mastercard statements (layout text, dates without a year).
// Each throws before its first row when the PDF's text cannot be extracted.
#pragma once

#include <string>

#include "processing/loaders/loader.hpp"

namespace dkt {

void load_wise_pdf(const fs::path& path, const Sink& sink);
void load_bmo_chequing_pdf(const fs::path& path, const Sink& sink);
void load_bmo_mastercard_pdf(const fs::path& path, const Sink& sink);

// The same on the text the PDF tool gave for the file at `path` (raw mode for Wise, layout
// mode for BMO); the file itself is not read.
void load_wise_pdf_text(const std::string& text, const fs::path& path, const Sink& sink);
void load_bmo_chequing_pdf_text(const std::string& text, const fs::path& path, const Sink& sink);
void load_bmo_mastercard_pdf_text(const std::string& text, const fs::path& path, const Sink& sink);

}  // namespace dkt
