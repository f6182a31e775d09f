#include "processing/loaders/csv_frame.hpp"
#include "processing/loaders/institution_csv.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace detail {

std::string bmo_account_label_from_filename(const fs::path& path) {
  static const text::Regex mastercard("mastercard|[_\\-]mc[_\\-\\.]|^mc[_\\-\\.]");
  static const text::Regex chequing("chequing|checking|[_\\-]chq[_\\-\\.]|^chq[_\\-\\.]");
  const std::string name = text::to_lower(path.filename().string());
  if (mastercard.search(name)) return "BMO Mastercard";
  if (chequing.search(name)) return "BMO Chequing";
  return "BMO";
}

}  // namespace detail

void load_bmo(const fs::path& path, const Sink& sink) {
  const std::string text = read_text_smart(path);
  // The export's preamble varies; its header is the one line naming both columns.
  size_t start = 0;
  bool found = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.find("Transaction Amount") != std::string_view::npos &&
        line.find("Description") != std::string_view::npos) {
      found = true;
      break;
    }
    start = end + 1;
  }
  if (!found) return;

  const detail::CsvFrame frame =
      detail::frame_from_text(std::string_view(text).substr(start), /*trim_keys=*/true);
  const std::string label = detail::bmo_account_label_from_filename(path);
  detail::RowHelpers helpers;
  for (const auto& rec : frame.records) {
    std::string card =
        detail::first_present(rec, {"First Bank Card", "First Bank Account", "Card"}).value_or("");
    card.erase(0, card.find_first_not_of('\''));
    const std::string date_cell =
        detail::first_present(rec, {"Date Posted", "Transaction Date"}).value_or("");
    const std::string amount_cell = rec.str("Transaction Amount");
    if (text::trim(date_cell).empty() && text::trim(amount_cell).empty()) continue;

    detail::RowOut row;
    row.date = helpers.date(date_cell);
    // The export shows money out as negative numbers.
    row.amount = -detail::cell_amount(amount_cell.empty() ? std::string_view("0") : amount_cell);
    std::string description = detail::clean_description(rec.str("Description"));
    if (helpers.is_transfer(description)) continue;
    row.portal = "bmo";
    row.account = label;
    row.vendor_key = helpers.vendor_key(description);
    row.account_last4 = extract_last4(text::trim(card));
    row.id_text = description;
    row.vendor_raw = std::move(description);
    sink(detail::make_transaction(std::move(row), path, detail::raw_row(frame, rec)));
  }
}

}  // namespace dkt
