/*
 * Picks a portal id for a statement file and runs that portal's loader. detect_portal turns away
 * anything that stat reports as neither a regular file nor a folder, then routes by the
 * lower-cased suffix: ".json" by file-name prefix, ".pdf" by the lower-cased text of its first two
 * pages, and everything else by its first 4,096 characters and then its file name. load_any
 * detects again and looks the id up in a static table; an id the table lacks, "unknown" included,
 * loads nothing. The two regex getters compile their patterns once, on first call.
 */
#include "processing/loaders/detect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

#include "processing/loaders/aggregator_files.hpp"
#include "processing/loaders/generic_csv.hpp"
#include "processing/loaders/generic_pdf.hpp"
#include "processing/loaders/institution_csv.hpp"
#include "processing/loaders/pdf_statements.hpp"
#include "processing/process/child.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace detail {

// The date alternatives are year-first numeric, day- or month-first numeric, "3 Jan 2021", "Jan 3,
// 2021" and a yearless "Jan 3". For "jan 5 coffee 4.50", group 1 is "jan 5" and group 2 is "coffee
// 4.50", with trailing space trimmed by the lazy group.
const text::Regex& GENERIC_PDF_DATE_PREFIX_RE() {
  static const text::Regex re(
      "^\\s*(\\d{4}[-/]\\d{1,2}[-/]\\d{1,2}|\\d{1,2}[-/]\\d{1,2}[-/]\\d{2,4}|"
      "\\d{1,2}\\s+[A-Za-z]{3,9}\\s+\\d{2,4}|[A-Za-z]{3,9}\\.?\\s+\\d{1,2},?\\s+\\d{2,4}|"
      "[A-Za-z]{3}\\.?\\s+\\d{1,2})\\b\\s*(.*?)\\s*$");
  return re;
}

// Uses the same date alternatives as the prefix pattern, but only space may follow the date.
const text::Regex& GENERIC_PDF_DATE_ONLY_RE() {
  static const text::Regex re(
      "^\\s*(\\d{4}[-/]\\d{1,2}[-/]\\d{1,2}|\\d{1,2}[-/]\\d{1,2}[-/]\\d{2,4}|"
      "\\d{1,2}\\s+[A-Za-z]{3,9}\\s+\\d{2,4}|[A-Za-z]{3,9}\\.?\\s+\\d{1,2},?\\s+\\d{2,4}|"
      "[A-Za-z]{3}\\.?\\s+\\d{1,2})\\s*$");
  return re;
}

// Tokens match as substrings of the lower-cased line, so "Trans" also matches "Transaction".
// "Date,Amount" passes; "Date Amount" fails because it has none of the four delimiters.
bool is_date_header_line(std::string_view line) {
  const std::string lower = text::to_lower(line);
  const bool has_token =
      std::any_of(GENERIC_DATE_HEADER_TOKENS.begin(), GENERIC_DATE_HEADER_TOKENS.end(),
                  [&](std::string_view token) { return lower.find(token) != std::string::npos; });
  return has_token && lower.find_first_of(",;\t|") != std::string::npos;
}

// Lines are trimmed and empty ones are dropped, so blank lines between a date line and its amount
// line do not break a pair. Scanning stops at the third hit.
bool has_generic_pdf_lines(std::string_view text) {
  // An amount is digits and commas, two decimals, then an optional ")" and an optional "CR";
  // IgnoreCase is needed because detect_pdf passes lower-cased text ending in "cr".
  static const text::Regex amount_at_end("[\\d,]+\\.\\d{2}\\)?(?:\\s*CR)?\\s*$",
                                         text::Regex::IgnoreCase);
  std::vector<std::string> lines;
  size_t start = 0;
  // Using <= gives a trailing newline one last empty piece, which the empty check drops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = text::trim(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  int hits = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool hit =
        (GENERIC_PDF_DATE_PREFIX_RE().match(lines[i]) && amount_at_end.search(lines[i])) ||
        (GENERIC_PDF_DATE_ONLY_RE().match(lines[i]) && i + 1 < lines.size() &&
         amount_at_end.search(lines[i + 1]));
    if (hit && ++hits >= 3) return true;
  }
  return false;
}

}  // namespace detail

namespace {

bool has(std::string_view h, std::string_view word) {
  return h.find(word) != std::string::npos;
}

// Text of the first two pages, lower case; "" when the tool is missing, fails or hangs.
std::string pdf_head(const fs::path& path) {
  // Any exception from the tool run or the decoding yields "", the same as a timeout.
  try {
    process::Options options;
    options.timeout = std::chrono::seconds(15);
    // "-l 2" stops after page 2, and "-" sends the text to standard output, read here as r.out.
    const process::Result r =
        process::run({"pdftotext", "-layout", "-l", "2", path.string(), "-"}, options);
    if (r.timed_out) return "";
    return text::to_lower(text::sanitize_utf8(r.out));
  } catch (const std::exception&) {
    return "";
  }
}

// The first 4,096 characters as text: BOM dropped, bad bytes replaced, line ends unified.
std::string text_head(const fs::path& path) {
  constexpr size_t kChars = 4096;
  // Enough bytes for 4,096 four-byte characters after a BOM, plus a "\r\n" split at the end.
  constexpr size_t kBytes = kChars * 4 + 8;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string bytes(kBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Only a hard read error gives up; a file shorter than kBytes sets eof and fail, and gcount
  // keeps what was read.
  if (in.bad()) return "";
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  const std::string decoded = text::sanitize_utf8(bytes);
  std::string unified;
  unified.reserve(decoded.size());
  // "\r\n" and a lone "\r" both become "\n", so the line split in detect_text sees one kind of
  // line end.
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      unified += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      unified += decoded[i];
    }
  }
  return text::cp_prefix(unified, kChars);
}

// The name is already lower-cased. "plaid_x.removed.json" gives "plaid_removed"; any other
// "plaid_" name gives "plaid".
std::string detect_json(const std::string& name) {
  auto ends_with = [&](std::string_view s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (name.rfind("plaid_", 0) == 0) return ends_with(".removed.json") ? "plaid_removed" : "plaid";
  if (name.rfind("simplefin_", 0) == 0) return "simplefin";
  return "unknown";
}

// Order decides: chequing phrases are tested before the Mastercard ones, and a head that only
// mentions "bmo" falls back to chequing. The generic test runs only on non-empty text.
std::string detect_pdf(const fs::path& path) {
  const std::string h = pdf_head(path);
  if (has(h, "wise payments") || has(h, "transferwise")) return "wise_pdf";
  if (has(h, "everyday banking") || has(h, "primary chequing") || has(h, "performance plan") ||
      has(h, "for the period ending")) {
    return "bmo_chq_pdf";
  }
  if (has(h, "bmo cashback") || has(h, "bmo world elite") || has(h, "mastercard statement") ||
      (has(h, "statement date") && has(h, "mastercard") && has(h, "minimum payment"))) {
    return "bmo_mc_pdf";
  }
  if (has(h, "bmo")) return "bmo_chq_pdf";
  if (!h.empty() && detail::has_generic_pdf_lines(h)) return "generic_pdf";
  return "unknown";
}

// The first test that passes wins, so the exclusions (for example "first bank" in the eqbank and
// chase tests) keep one portal's header from being claimed by a later, looser test.
std::string detect_text(const fs::path& path, const std::string& name) {
  const std::string head = text_head(path);
  const std::string h = text::to_lower(head);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return has(h, w); });
  };
  auto all = [&](std::initializer_list<std::string_view> words) {
    return std::all_of(words.begin(), words.end(), [&](std::string_view w) { return has(h, w); });
  };
  auto name_has = [&](std::string_view w) { return name.find(w) != std::string::npos; };

  if (any({"first bank card", "first bank account"}) && has(h, "transaction amount")) return "bmo";
  if (has(h, "transferwise id") || all({"source currency", "target currency"})) return "wise_csv";
  // With quotes and spaces removed, a header such as "Name", "Type", "Status" becomes
  // name,type,status.
  std::string squeezed;
  std::copy_if(h.begin(), h.end(), std::back_inserter(squeezed),
               [](char c) { return c != '"' && c != ' '; });
  if (has(squeezed, "name,type,status")) return "paypal";
  if (any({"gross", "transaction id"}) && all({"name", "currency"})) return "paypal";
  if (has(h, "order id") && any({"item total", "title"})) return "amazon";
  if (has(h, "instacart") || (all({"store", "total"}) && name.rfind("instacart", 0) == 0)) {
    return "instacart";
  }
  if (all({"out", "in", "balance", "description"}) && !any({"transaction amount", "first bank"})) {
    return "eqbank";
  }
  if (any({"posted date", "transaction date"}) && all({"card no", "debit", "credit"})) {
    return "capitalone";
  }
  if (all({"id", "created", "amount", "currency"}) && !has(h, "transferwise")) return "stripe";
  if (all({"datetime", "amount (total)"})) return "venmo";
  if (all({"card member", "account #"})) return "amex";
  if (any({"transaction date", "posting date", "post date"}) && all({"description", "amount"}) &&
      !any({"debit", "credit", "card no", "first bank", "cad$"})) {
    return "chase";
  }
  if (all({"cad$", "usd$"})) return "rbc";
  if (all({"transaction type", "description", "amount", "balance"}) &&
      !any({"first bank", "out,"}) &&
      (name_has("wealthsimple") || name_has("ws_cash") || name_has("ws-cash"))) {
    return "wealthsimple_cash";
  }

  // The file name is consulted only after every content test fails; the first word found, in table
  // order, decides.
  static const std::pair<std::string_view, std::string_view> name_words[] = {
      {"bmo", "bmo"},
      {"paypal", "paypal"},
      {"amazon", "amazon"},
      {"instacart", "instacart"},
      {"wise", "wise_csv"},
      {"eqbank", "eqbank"},
      {"eq-bank", "eqbank"},
      {"capitalone", "capitalone"},
      {"capital-one", "capitalone"},
      {"stripe", "stripe"}};
  for (const auto& [word, portal] : name_words) {
    if (name_has(word)) return std::string(portal);
  }

  // Looks at up to 15 lines of the head in its original case; is_date_header_line lowers each line
  // itself.
  size_t start = 0;
  for (int line = 0; line < 15 && start < head.size(); ++line) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    if (detail::is_date_header_line(std::string_view(head).substr(start, end - start))) {
      return "generic_csv";
    }
    start = end + 1;
  }
  return "unknown";
}

using Dispatch = std::function<void(const fs::path&, Json* notes, const Sink&)>;

// Adapts a loader that takes no notes to the Dispatch shape by dropping the notes pointer.
Dispatch plain(void (*loader)(const fs::path&, const Sink&)) {
  return [loader](const fs::path& path, Json*, const Sink& sink) { loader(path, sink); };
}

// One line per portal id.
const std::vector<std::pair<std::string_view, Dispatch>>& dispatch_table() {
  // Built once, on first use, and only read afterwards; ids are compared in order by load_any.
  static const std::vector<std::pair<std::string_view, Dispatch>> table = {
      {"plaid_removed", [](const fs::path& p, Json*, const Sink&) { apply_plaid_removed(p); }},
      {"plaid", plain(load_plaid_json)},
      {"simplefin", plain(load_simplefin_json)},
      {"wise_pdf", plain(load_wise_pdf)},
      {"bmo_chq_pdf", plain(load_bmo_chequing_pdf)},
      {"bmo_mc_pdf", plain(load_bmo_mastercard_pdf)},
      {"generic_pdf", plain(load_generic_pdf)},
      {"bmo", plain(load_bmo)},
      {"wise_csv", plain(load_wise_csv)},
      {"paypal", load_paypal},
      {"amazon", plain(load_amazon)},
      {"instacart", plain(load_instacart)},
      {"eqbank", plain(load_eqbank_csv)},
      {"capitalone", plain(load_capitalone_csv)},
      {"stripe", plain(load_stripe_csv)},
      {"venmo", plain(load_venmo_csv)},
      {"amex", plain(load_amex_csv)},
      {"chase", plain(load_chase_csv)},
      {"rbc", plain(load_rbc_csv)},
      {"wealthsimple_cash", plain(load_wealthsimple_cash_csv)},
      {"generic_csv", plain(load_generic_csv)},
  };
  return table;
}

}  // namespace

std::string detect_portal(const fs::path& path) {
  // FIFOs, sockets and devices are no statements: opening a FIFO would block the run, and a
  // device may never end. (A folder is left to fail in its loader.)
  struct stat info;
  // When stat fails, this check is skipped and detection goes on with the name and whatever can be
  // read.
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return "unknown";
  }
  try {
    const std::string name = text::to_lower(path.filename().string());
    const size_t dot = name.rfind('.');
    // The suffix runs from the last dot of the lower-cased name, so "A.PDF" goes to detect_pdf; a
    // name with no dot goes to detect_text.
    const std::string suffix = dot == std::string::npos ? "" : name.substr(dot);
    if (suffix == ".json") return detect_json(name);
    if (suffix == ".pdf") return detect_pdf(path);
    return detect_text(path, name);
  } catch (const std::exception&) {
    return "unknown";
  }
}

void load_any(const fs::path& path, const Json& /*portal_config*/, Json* notes, const Sink& sink) {
  const std::string portal = detect_portal(path);
  // A linear search; when no entry matches, the function returns without calling any loader or
  // reporting anything.
  for (const auto& [id, loader] : dispatch_table()) {
    if (id == portal) {
      loader(path, notes, sink);
      return;
    }
  }
}

}  // namespace dkt
