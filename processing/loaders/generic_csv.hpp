// The loader for bank CSV exports that no institution loader knows: it finds the header row,
// the delimiter and the meaning of each column from the file's own content. The balance/total
// row test and the institution guess are shared with the generic PDF loader.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "processing/loaders/loader.hpp"

namespace dkt {

// Rows of the file as "generic" transactions; a file without usable columns yields nothing.
// Throws when the file cannot be read or the CSV reader rejects its text.
void load_generic_csv(const fs::path& path, const Sink& sink);

namespace detail {

// True for a description that names a balance or a total rather than a transaction.
bool is_non_tx_row(std::string_view description);

struct GenericInstitution {
  std::string institution;  // a bank label, or ""
  std::string kind;         // an account kind such as "chequing", or ""
};
// Guessed from the lines above the first data row and from the file name, so that a vendor
// named in a transaction cannot set either.
GenericInstitution detect_generic_institution(std::string_view text, std::string_view file_name);

// The account of a statement that names no account kind: the file's stem in lower case with
// spaces as "_", cut to 40 characters, "generic" when empty. A copy mark that a second download
// or a copied file got (" (1)", " - Copy", " - Copy (2)") is left out unless kept: the run
// decides whether the copy holds the original's statement (name_accounts.hpp).
std::string file_name_account(const fs::path& path, bool keep_copy_marks = false);
// Whether `account` is what file_name_account gives, marks kept, for a copy of a file whose
// account is `base`.
bool copy_account_of(std::string_view account, std::string_view base);

bool looks_like_date(std::string_view cell);
// An empty cell counts: debit and credit columns are mostly empty.
bool looks_like_amount(std::string_view cell);
bool header_matches_any(std::string_view column, std::span<const std::string_view> words);

// A lone amount column named like "Withdrawals" or "Money Out" lists money out as plain
// magnitudes, unlike a signed "Amount" column.
bool is_money_out_column(std::string_view column);

// Cells aligned with the header names; every row has one cell per header.
using GenericRow = std::vector<std::string>;

// How many of a file's first rows the column mapping is judged from.
inline constexpr size_t kGenericSampleRows = 25;

// The column mapping, judged from the first kGenericSampleRows rows: "date_col", then
// "amount_col" or "debit_col" and "credit_col", then optional "status_col", "account_col" and
// "desc_cols". An empty object means the file is not usable.
Json pick_generic_columns(const std::vector<std::string>& headers,
                          const std::vector<GenericRow>& rows);

}  // namespace detail
}  // namespace dkt
