// What the generic loaders read from a statement's surroundings rather than its rows: balance
// and total lines to leave out, the bank and account kind named above the first row or in the
// file name, and the account a file's name stands for.
#include <memory>
#include <utility>

#include "processing/loaders/csv.hpp"
#include "processing/loaders/generic_csv.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt::detail {

namespace {

// A label and the compiled pattern whose match yields it.
struct Token {
  std::string label;
  std::unique_ptr<text::Regex> re;
};

// Phrases are tested in list order on lower-case text, each bounded by \b on both sides.
std::vector<Token> word_bounded(const std::vector<std::pair<std::string, std::string>>& phrases) {
  std::vector<Token> tokens;
  tokens.reserve(phrases.size());
  for (const auto& [label, phrase] : phrases) {
    // Each phrase is inserted as pattern source, so marks such as "?" and "\." in a phrase act as
    // pattern syntax.
    tokens.push_back({label, std::make_unique<text::Regex>("\\b" + phrase + "\\b")});
  }
  return tokens;
}

// first_label returns the first label in list order whose pattern matches anywhere in the text,
// not the earliest match in the text, so the longer, more specific phrases come before shorter
// ones; several phrases can give the same label.
const std::vector<Token>& bank_tokens() {
  static const std::vector<Token> tokens = word_bounded({
      {"TD Canada Trust", "td canada trust"},
      {"TD", "toronto[- ]dominion"},
      {"TD", "td bank"},
      {"BMO", "bank of montreal"},
      {"BMO", "bmo"},
      {"RBC", "royal bank of canada"},
      {"RBC", "rbc royal bank"},
      {"CIBC", "canadian imperial bank"},
      {"CIBC", "cibc"},
      {"Scotiabank", "bank of nova scotia"},
      {"Scotiabank", "scotiabank"},
      {"National Bank", "national bank of canada"},
      {"National Bank", "banque nationale"},
      {"Tangerine", "tangerine"},
      {"Simplii", "simplii"},
      {"EQ Bank", "eq bank"},
      {"KOHO", "koho"},
      {"Neo Financial", "neo financial"},
      {"Manulife", "manulife bank"},
      {"Desjardins", "desjardins"},
      {"ATB", "atb financial"},
      {"Meridian", "meridian credit union"},
      {"PC Financial", "pc financial"},
      {"PC Financial", "president'?s choice"},
      {"Canadian Tire Bank", "canadian tire bank"},
      {"Laurentian", "laurentian bank"},
      {"Coast Capital", "coast capital"},
      {"HSBC", "hsbc"},
      {"Chase", "jpmorgan chase"},
      {"Chase", "chase"},
      {"Bank of America", "bank of america"},
      {"Wells Fargo", "wells fargo"},
      {"Citi", "citibank"},
      {"Citi", "citigroup"},
      {"Capital One", "capital one"},
      {"Discover", "discover bank"},
      {"U.S. Bank", "u\\.?s\\.? bank"},
      {"PNC", "pnc bank"},
      {"Fifth Third", "fifth third"},
      {"American Express", "american express"},
      {"Ally", "ally bank"},
      {"USAA", "usaa"},
      {"Marcus", "goldman sachs"},
      {"PayPal", "paypal"},
      {"Wise", "transferwise"},
      {"Wise", "wise payments"},
      {"Venmo", "venmo"},
      {"Revolut", "revolut"},
      {"Monzo", "monzo"},
      {"N26", "n26"},
      {"Chime", "chime"},
      {"Wealthsimple", "wealthsimple"},
      {"Robinhood", "robinhood"},
      {"Cash App", "cash app"},
      {"Stripe", "stripe"},
  });
  return tokens;
}

const std::vector<Token>& account_kind_tokens() {
  // Because list order decides, "line of credit" and "credit card" are tried before the
  // card-network words, so a text naming both a card product and "credit card" gives "credit".
  static const std::vector<Token> tokens = word_bounded({
      {"loc", "line of credit"},
      {"money-market", "money market"},
      {"credit", "credit card"},
      {"chequing", "chequing"},
      {"checking", "checking"},
      {"savings", "savings"},
      {"mastercard", "mastercard"},
      {"visa", "visa"},
      {"amex", "amex"},
      {"mortgage", "mortgage"},
      {"investment", "investment"},
      {"brokerage", "brokerage"},
      {"tfsa", "tfsa"},
      {"rrsp", "rrsp"},
  });
  return tokens;
}

// Returns "" when nothing matches; callers read that as no bank, or as no kind and so fall back to
// the file name's account.
std::string first_label(const std::vector<Token>& tokens, std::string_view sample) {
  for (const auto& t : tokens) {
    if (t.re->search(sample)) return t.label;
  }
  return {};
}

constexpr size_t kHeadLines = 20;

// The lines above the first one that starts like a dated transaction row.
std::string head_region(std::string_view text) {
  // A line that starts with a numeric date followed by a separator counts as the first data row
  // and ends the head.
  static const text::Regex data_row(R"(^\s*(?:\d{1,4}[-/]\d{1,2}[-/]\d{1,4}|\d{8})[\s,;\t|"'])");
  std::string head;
  size_t start = 0;
  // start <= text.size() still reads a last line with no newline; at most kHeadLines lines are
  // examined.
  for (size_t n = 0; n < kHeadLines && start <= text.size(); ++n) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // The dated line itself is left out of the head, so a vendor named in a transaction cannot set
    // the bank or the kind.
    if (data_row.match(line)) break;
    if (n > 0) head += '\n';
    // A line too long for a record names no bank; it is not copied to be asked.
    if (line.size() <= csv::kMaxRecordBytes) head += line;
    start = end + 1;
  }
  return head;
}

}  // namespace

// Each pattern is anchored at the start and ignores case. "Opening Balance 1,000.00" and "Total
// Debits" are skipped, but "Total Foods Market" is kept, since after "total" only the listed nouns
// or the line's end count.
bool is_non_tx_row(std::string_view description) {
  // Built once, on the first call, by the lambda; initialization of a local static is thread-safe
  // in C++11 and later.
  static const std::vector<std::unique_ptr<text::Regex>> patterns = [] {
    std::vector<std::unique_ptr<text::Regex>> out;
    for (
        const char* p : {
            R"(^\s*opening balance\b)",
            R"(^\s*closing balance\b)",
            R"(^\s*beginning balance\b)",
            R"(^\s*ending balance\b)",
            R"(^\s*previous balance\b)",
            R"(^\s*new balance\b)",
            R"(^\s*current balance\b)",
            R"(^\s*balance forward\b)",
            R"(^\s*balance brought forward\b)",
            R"(^\s*balance carried forward\b)",
            R"(^\s*carried forward\b)",
            R"(^\s*brought forward\b)",
            R"(^\s*sub[\s-]?total\b)",
            R"(^\s*statement total\b)",
            R"(^\s*total(?:\s+(?:debits?|credits?|charges?|payments?|deposits?|expenses?|fees?))?\s*$)",
            R"(^\s*total\s+(?:debits?|credits?|charges?|payments?|deposits?|expenses?|fees?)\b)",
            R"(^\s*minimum payment due\b)",
            R"(^\s*amount due\b)",
        }) {
      out.push_back(std::make_unique<text::Regex>(p, text::Regex::IgnoreCase));
    }
    return out;
  }();
  // An empty description is never taken as a balance or total row.
  if (description.empty()) return false;
  for (const auto& re : patterns) {
    if (re->match(description)) return true;
  }
  return false;
}

GenericInstitution detect_generic_institution(std::string_view text, std::string_view file_name) {
  std::string name = text::to_lower(file_name);
  // "_" is a word character, so "my_savings" would give \b no boundary before "savings"; turning
  // it into a space lets the kind match.
  for (char& c : name) {
    if (c == '_' || c == '-') c = ' ';
  }
  // The head comes first and the file name last in the sample, but that order does not matter,
  // because list order picks the label.
  const std::string sample = text::to_lower(head_region(text)) + "\n" + name;
  return {first_label(bank_tokens(), sample), first_label(account_kind_tokens(), sample)};
}

namespace {

// What a browser or file manager appends to a file saved twice: " (2)", " - Copy",
// " - Copy (2)"; a number of four digits is more likely a year the user wrote.
std::string without_copy_marks(std::string stem) {
  // Matches only at the end of the stem and only in lower case, so callers lower-case the name
  // first.
  static const text::Regex copy_mark(
      R"((?: - copy(?: \([1-9][0-9]{0,2}\))?| \([1-9][0-9]{0,2}\))\z)");
  // Marks are stripped one after another, so "report (1) - copy" becomes "report (1)" and then
  // "report"; a mark at position 0 is kept, so the stem never empties this way.
  while (const auto mark = copy_mark.find(stem)) {
    if (mark->start() == 0) break;
    stem.resize(mark->start());
  }
  return stem;
}

}  // namespace

// For example "My Statement (1).csv" gives stem "my statement (1)", then "my statement", then
// "my_statement"; the result is cut to 40 code points.
std::string file_name_account(const fs::path& path, bool keep_copy_marks) {
  std::string stem = text::to_lower(path.stem().string());
  if (!keep_copy_marks) stem = without_copy_marks(std::move(stem));
  for (char& c : stem) {
    if (c == ' ') c = '_';
  }
  stem = text::cp_prefix(stem, 40);
  return stem.empty() ? "generic" : stem;
}

bool copy_account_of(std::string_view account, std::string_view base) {
  if (account.size() <= base.size() || account.substr(0, base.size()) != base) return false;
  // The leading "x" keeps the mark from starting at position 0, which without_copy_marks would
  // refuse to strip. For base "statement", "statement_(2)" gives "x (2)", then "x", so it is true;
  // "statement_2024" gives "x 2024", so it is false.
  std::string rest = "x" + std::string(account.substr(base.size()));
  for (char& c : rest) {
    if (c == '_') c = ' ';
  }
  return without_copy_marks(rest) == "x";
}

}  // namespace dkt::detail
