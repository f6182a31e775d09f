/*
 * Reads a BMO CSV export into transactions. load_bmo finds the first line naming both "Transaction
 * Amount" and "Description" and hands the text from that line on to each_record, which may read it
 * on several threads. each_record calls make_row for each reading thread; make_row finds the
 * column positions in the header and returns a row function that turns records into transactions,
 * skipping blank records and transfers between portals. The account label comes from the file
 * name, never from the file's contents.
 */
#include "processing/loaders/csv_frame.hpp"
#include "processing/loaders/institution_csv.hpp"
#include "processing/storage/statement_text.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace detail {

// The lowercased file name is tested for Mastercard first, so a name that matches both patterns,
// such as "mc_chequing.csv", is labelled "BMO Mastercard".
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
  StatementText statement(path);
  const std::string_view text = statement.text();
  // The export's preamble varies; its header is the one line naming both columns.
  size_t start = 0;
  // Counts from 1, so a header on the third line of the file leaves this at 3, and the reader's
  // messages then give line numbers as they are in the whole file.
  size_t header_line = 1;
  bool found = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.find("Transaction Amount") != std::string_view::npos &&
        line.find("Description") != std::string_view::npos) {
      found = true;
      break;
    }
    start = end + 1;
    ++header_line;
  }
  // A file without such a header line gives no rows and raises no error.
  if (!found) return;

  const std::string label = detail::bmo_account_label_from_filename(path);
  const std::string source_file = path.filename().string();
  // Each returned row function captures the column positions by value and has its own RowHelpers,
  // so each thread keeps its own caches.
  const auto make_row = [&](const detail::CsvFrame& frame) {
    // find_present takes the first of these columns whose cell is not empty, in the order listed.
    const auto card_at =
        detail::find_columns(frame, {"First Bank Card", "First Bank Account", "Card"});
    const auto date_at = detail::find_columns(frame, {"Date Posted", "Transaction Date"});
    const auto amount_at = detail::find_columns(frame, {"Transaction Amount"});
    const auto description_at = detail::find_columns(frame, {"Description"});
    return [&, card_at, date_at, amount_at, description_at, helpers = detail::RowHelpers()](
               const csv::Record& rec, const Sink& out) mutable {
      static const std::string none;
      const std::string* card = detail::find_present(rec, card_at);
      const std::string* date_cell = detail::find_present(rec, date_at);
      const std::string* amount_cell = detail::find_first(rec, amount_at);
      // A record is skipped only when both its date and its amount are blank; a record with just
      // one of them still becomes a row.
      if (detail::is_blank(date_cell ? *date_cell : none) &&
          detail::is_blank(amount_cell ? *amount_cell : none)) {
        return;
      }

      detail::RowOut row;
      row.date = helpers.date(date_cell ? *date_cell : none);
      // The export shows money out as negative numbers.
      row.amount = -detail::cell_amount(amount_cell && !amount_cell->empty() ? *amount_cell : "0");
      const std::string* description_cell = detail::find_first(rec, description_at);
      std::string description =
          detail::clean_description(description_cell ? *description_cell : none);
      if (helpers.is_transfer(description)) return;
      row.portal = "bmo";
      row.account = label;
      row.vendor_key = helpers.vendor_key(description);
      // Apostrophes and spaces around the card number hold no digits: the raw cell will do.
      row.account_last4 = helpers.last4(card ? *card : none);
      row.vendor_raw = std::move(description);
      // row.id stays empty, so make_transaction builds the id from the portal, account, date,
      // amount and this description.
      row.id_text = row.vendor_raw;
      out(detail::make_transaction(std::move(row), source_file, detail::raw_row(frame, rec)));
    };
  };
  // The pieces start at the header, so progress_of adds `start` to turn their offsets back into
  // offsets in the whole file.
  detail::each_record(text.substr(start), /*trim_keys=*/true, sink, make_row, header_line,
                      detail::kRowPieceBytes, detail::progress_of(statement, start));
}

}  // namespace dkt
