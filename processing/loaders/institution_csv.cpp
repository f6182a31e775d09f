/*
 * Turns each institution's CSV export into transactions. each_row finds the header by its marker
 * columns and runs a per-row function over every record beneath it. A row function picks its date,
 * amount and description from whichever known column is present. Most of them drop rows that have
 * no amount or that the helpers treat as transfers, then pass the filled RowOut through
 * Emitter::emit, which sets the vendor fields and hands the finished transaction to the sink. The
 * Amazon and Instacart rows fill the vendor fields themselves and call the sink directly.
 */
#include "processing/loaders/institution_csv.hpp"

#include <optional>

#include "processing/loaders/csv_frame.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

using detail::clean_description;
using detail::CsvFrame;
using detail::first_non_blank;
using detail::first_present;
using detail::RowHelpers;
using detail::RowOut;

// What every table-driven loader does once a row's date, amount and description are known.
// One per thread that reads a file's rows.
struct Emitter {
  // A reference to the file name, which each_row holds for the whole read; every transaction
  // records it as its source.
  const std::string& source_file;
  // Each Emitter owns its helpers, so row functions on different threads never call the same
  // RowHelpers object.
  RowHelpers helpers;

  // Completes a row whose portal, account, date and amount are already set. The vendor key comes
  // from the description, or from `fallback_key` when the helpers return an empty key. The
  // description becomes both the raw vendor text and the text the id is built from.
  void emit(const Sink& to, const CsvFrame& frame, const csv::Record& rec, RowOut&& row,
            std::string description, std::string_view fallback_key) {
    // The key must be taken before the description is moved below, since a moved-from string no
    // longer holds the text.
    const std::string& key = helpers.vendor_key(description);
    row.vendor_key = key.empty() ? std::string(fallback_key) : key;
    row.vendor_raw = std::move(description);
    row.id_text = row.vendor_raw;
    to(detail::make_transaction(std::move(row), source_file, detail::raw_row(frame, rec)));
  }
};

using RowOf = void (*)(Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to);

// Each record of the file under the header with the markers through `row`, with an Emitter
// of its own on each thread that reads rows.
void each_row(const fs::path& path, std::initializer_list<std::string_view> markers,
              const Sink& sink, RowOf row) {
  // Emitter keeps only a reference to this name, so the string is held here, in the scope that
  // wraps the whole each_csv_record call.
  const std::string source_file = path.filename().string();
  detail::each_csv_record(path, markers, sink, [&](const CsvFrame& frame) {
    // Each call of this factory builds a row function with a fresh Emitter; `mutable` lets the
    // captured Emitter be passed to `row` as a non-const reference.
    return [&frame, row, out = Emitter{source_file, {}}](
               const csv::Record& rec, const Sink& to) mutable { row(out, frame, rec, to); };
  });
}

RowOut row_of(std::string_view portal, std::string account, std::string date, double amount) {
  RowOut row;
  row.portal = portal;
  row.account = std::move(account);
  row.date = std::move(date);
  row.amount = amount;
  return row;
}

double amount_of(const csv::Record& rec, std::string_view column) {
  return detail::cell_amount(rec.str(column));
}

// For exports with money out and money in apart: the amount out when it is not zero, else the
// amount in negated; none when both are zero.
std::optional<double> out_or_in(const csv::Record& rec, std::string_view out, std::string_view in) {
  // Example: an out cell read as 12.5 gives 12.5. An out of 0 with an in of 40 gives -40, since
  // money in counts as negative. Both 0 gives none, and callers then drop the row.
  if (const double money_out = amount_of(rec, out); money_out != 0) return money_out;
  if (const double money_in = amount_of(rec, in); money_in != 0) return -money_in;
  return std::nullopt;
}

}  // namespace

void load_amazon(const fs::path& path, const Sink& sink) {
  each_row(
      path, {"Order"}, sink,
      [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
        // Amazon amounts keep the sign they have in the file. A missing date reaches the date
        // helper as "", and a missing amount is read from "0".
        RowOut row = row_of(
            "amazon", "amazon",
            out.helpers.date(first_present(rec, {"Order Date", "Shipment Date"}).value_or("")),
            detail::cell_amount(
                first_present(rec, {"Item Total", "Total Charged", "Total Owed"}).value_or("0")));
        // Falls back from the title to the product name, then the order id, then a fixed text.
        const std::string description = text::trim(
            first_present(rec, {"Title", "Product Name", "Order ID"}).value_or("Amazon order"));
        // Order lines repeat long titles; the id hashes a shortened one.
        row.id = Transaction::make_id("amazon", "amazon", row.date, row.amount,
                                      text::cp_prefix(description, 80));
        // The shown text is capped at 120 code points, and the vendor key is fixed below, so every
        // order groups under one vendor whatever its title.
        row.vendor_raw = "Amazon: " + text::cp_prefix(description, 120);
        row.vendor_key = "amazon";
        to(detail::make_transaction(std::move(row), out.source_file, detail::raw_row(frame, rec)));
      });
}

void load_instacart(const fs::path& path, const Sink& sink) {
  each_row(
      path, {"Date"}, sink,
      [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
        // Instacart rows keep zero amounts and are not checked for transfers.
        RowOut row =
            row_of("instacart", "instacart",
                   out.helpers.date(first_present(rec, {"Date", "Order Date"}).value_or("")),
                   detail::cell_amount(first_present(rec, {"Total", "Amount"}).value_or("0")));
        const std::string description =
            "Instacart - " +
            text::trim(first_present(rec, {"Store", "Retailer"}).value_or("Instacart"));
        // The fields are set here directly rather than through Emitter::emit, so no fallback key
        // applies.
        row.vendor_key = out.helpers.vendor_key(description);
        row.id_text = description;
        row.vendor_raw = description;
        to(detail::make_transaction(std::move(row), out.source_file, detail::raw_row(frame, rec)));
      });
}

void load_eqbank_csv(const fs::path& path, const Sink& sink) {
  each_row(path, {"Date", "Description"}, sink,
           [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
             std::string date = out.helpers.date(rec.str("Date"));
             // Money out and money in sit in separate columns; a row with both zero is dropped
             // before its description is read.
             const std::optional<double> amount = out_or_in(rec, "Out", "In");
             if (!amount) return;
             std::string description = clean_description(rec.str("Description"));
             // A row the helpers treat as a transfer yields no transaction.
             if (out.helpers.is_transfer(description)) return;
             out.emit(to, frame, rec, row_of("eqbank", "EQ", std::move(date), *amount),
                      std::move(description), "eqbank");
           });
}

void load_capitalone_csv(const fs::path& path, const Sink& sink) {
  each_row(
      path, {"Posted Date", "Description"}, sink,
      [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
        // The posted date is taken ahead of the transaction date when both columns are present.
        std::string date =
            out.helpers.date(first_present(rec, {"Posted Date", "Transaction Date"}).value_or(""));
        const std::optional<double> amount = out_or_in(rec, "Debit", "Credit");
        if (!amount) return;
        std::string description = clean_description(rec.str("Description"));
        if (out.helpers.is_transfer(description)) return;
        RowOut row = row_of("capitalone", "CapitalOne", std::move(date), *amount);
        // Only the last four digits that extract_last4 finds in the card cell are kept on the row.
        row.account_last4 = extract_last4(first_present(rec, {"Card No.", "Card"}).value_or(""));
        out.emit(to, frame, rec, std::move(row), std::move(description), "capitalone");
      });
}

void load_stripe_csv(const fs::path& path, const Sink& sink) {
  each_row(path, {"id", "created"}, sink,
           [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
             // The payments export stamps "created" with a time of day.
             std::string date = detail::read_date_before_time(rec.str("created"), parse_date);
             // Negated, so a positive amount in the export becomes money in; zero amounts are kept
             // here.
             const double amount = -amount_of(rec, "amount");
             std::string description =
                 first_non_blank(rec, {"customer_description", "card_name", "description"});
             // Uses the first non-blank of the three name columns, else a fixed text, so a charge
             // always has a description.
             if (description.empty()) description = "Stripe charge";
             if (out.helpers.is_transfer(description)) return;
             std::string currency = text::to_upper(text::trim(rec.str("currency")));
             if (currency.empty()) currency = "USD";
             // Example: a currency cell " eur " becomes "EUR" and the account "Stripe (EUR)"; a
             // blank cell gives "Stripe (USD)".
             RowOut row = row_of("stripe", "Stripe (" + currency + ")", std::move(date), amount);
             // A charge keeps the id Stripe gave it.
             row.id = text::trim(rec.str("id"));
             // emit does not touch row.id, so the id set above stays on the row.
             out.emit(to, frame, rec, std::move(row), std::move(description), "stripe");
           });
}

void load_amex_csv(const fs::path& path, const Sink& sink) {
  each_row(path, {"Date", "Description"}, sink,
           [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
             std::string date =
                 out.helpers.date(first_present(rec, {"Date", "Transaction Date"}).value_or(""));
             // The row is dropped only when first_present finds none of the amount columns. A zero
             // amount is kept, and the value is not negated.
             const auto amount_cell = first_present(rec, {"Amount", "$Amount", "Charge Amount"});
             if (!amount_cell) return;
             std::string description =
                 clean_description(first_present(rec, {"Description", "Merchant"}).value_or(""));
             if (out.helpers.is_transfer(description)) return;
             RowOut row =
                 row_of("amex", "AmEx", std::move(date), detail::cell_amount(*amount_cell));
             row.account_last4 =
                 extract_last4(first_present(rec, {"Account #", "Card Member"}).value_or(""));
             out.emit(to, frame, rec, std::move(row), std::move(description), "amex");
           });
}

void load_wealthsimple_cash_csv(const fs::path& path, const Sink& sink) {
  each_row(
      path, {"Date", "Description"}, sink,
      [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
        std::string date = out.helpers.date(rec.str("Date"));
        // Negated, and a zero amount yields no row. The description falls back to the transaction
        // type and then to a fixed text.
        const double amount = -amount_of(rec, "Amount");
        if (amount == 0) return;
        std::string description = clean_description(
            first_present(rec, {"Description", "Transaction Type"}).value_or("Wealthsimple Cash"));
        if (out.helpers.is_transfer(description)) return;
        out.emit(to, frame, rec,
                 row_of("wealthsimple_cash", "Wealthsimple Cash", std::move(date), amount),
                 std::move(description), "wealthsimple");
      });
}

void load_chase_csv(const fs::path& path, const Sink& sink) {
  each_row(
      path, {"Description", "Amount"}, sink,
      [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
        // Card exports carry a category or memo column; checking exports do not.
        const char* account = frame.has_column("Category") || frame.has_column("Memo")
                                  ? "Chase Card"
                                  : "Chase Checking";
        // The account label above depends only on the frame's header, so every row under one
        // header gets the same label.
        std::string date = out.helpers.date(
            first_present(rec, {"Transaction Date", "Posting Date", "Post Date"}).value_or(""));
        // Negated like the other single-amount exports; zero amounts are skipped.
        const double amount = -amount_of(rec, "Amount");
        if (amount == 0) return;
        std::string description = clean_description(rec.str("Description"));
        if (out.helpers.is_transfer(description)) return;
        out.emit(to, frame, rec, row_of("chase", account, std::move(date), amount),
                 std::move(description), "chase");
      });
}

void load_rbc_csv(const fs::path& path, const Sink& sink) {
  each_row(path, {"Transaction Date", "Description"}, sink,
           [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
             std::string date = out.helpers.date(rec.str("Transaction Date"));
             const double cad = amount_of(rec, "CAD$");
             const double usd = amount_of(rec, "USD$");
             double amount;
             bool in_usd = false;
             // The CAD column wins when both are non-zero. A USD-only row is negated the same way
             // but marks the account, and a row with both zero is dropped.
             if (cad != 0) {
               amount = -cad;
             } else if (usd != 0) {
               amount = -usd;
               in_usd = true;
             } else {
               return;
             }
             // Joins the two description columns with one space and skips blank parts: "A" and ""
             // give "A", while "A" and "B" give "A B".
             std::string joined;
             for (const char* column : {"Description 1", "Description 2"}) {
               const std::string part = text::trim(rec.str(column));
               if (part.empty()) continue;
               if (!joined.empty()) joined += ' ';
               joined += part;
             }
             std::string description = clean_description(joined);
             // When the cleaned text is empty, the account type stands in, and a fixed text stands
             // in when no such column is found.
             if (description.empty()) {
               description =
                   text::trim(first_present(rec, {"Account Type"}).value_or("RBC transaction"));
             }
             if (out.helpers.is_transfer(description)) return;
             const std::string type = text::trim(rec.str("Account Type"));
             // Example: type "Chequing" with a USD amount gives "RBC Chequing (USD)"; a blank type
             // with a CAD amount gives "RBC".
             std::string account = type.empty() ? "RBC" : "RBC " + type;
             if (in_usd) account += " (USD)";
             RowOut row = row_of("rbc", std::move(account), std::move(date), amount);
             row.account_last4 = extract_last4(rec.str("Account Number"));
             out.emit(to, frame, rec, std::move(row), std::move(description), "rbc");
           });
}

void load_venmo_csv(const fs::path& path, const Sink& sink) {
  each_row(path, {"Datetime", "Amount (total)"}, sink,
           [](Emitter& out, const CsvFrame& frame, const csv::Record& rec, const Sink& to) {
             std::string stamp = text::trim(rec.str("Datetime"));
             // Keeps the part before any 'T', so "YYYY-MM-DDThh:mm:ss" becomes "YYYY-MM-DD". A
             // stamp with no 'T' is kept whole, because find returns npos and substr then takes
             // everything.
             stamp = stamp.substr(0, stamp.find('T'));
             if (stamp.empty()) return;
             std::string date = out.helpers.date(stamp);
             const double total = amount_of(rec, "Amount (total)");
             // Negated, so a negative total (money sent) becomes positive money out; the sign of
             // `total` also picks the counterparty column below.
             const double amount = -total;
             if (amount == 0) return;
             // Money sent names the payee, money received the payer.
             const std::string counterparty = text::trim(rec.str(total < 0 ? "To" : "From"));
             const std::string note = text::trim(rec.str("Note"));
             std::string description = counterparty;
             // Counterparty and note are joined by a spaced em dash, as in "Payee — rent". With no
             // counterparty the note stands alone; with neither, the lower-cased type and then a
             // fixed text are used.
             if (!note.empty()) description += description.empty() ? note : " \u2014 " + note;
             if (description.empty()) description = text::to_lower(text::trim(rec.str("Type")));
             if (description.empty()) description = "Venmo transaction";
             if (out.helpers.is_transfer(description)) return;
             out.emit(to, frame, rec, row_of("venmo", "Venmo", std::move(date), amount),
                      std::move(description), "venmo");
           });
}

}  // namespace dkt
