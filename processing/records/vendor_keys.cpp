/*
 * Builds a vendor key from a description. The text is decomposed with NFKD and uppercased so the
 * case-sensitive noise patterns match, and each noise match becomes a space. Spaces are then
 * collapsed, trimmed and lowercased. Finally, one-code-point words that are not letters are
 * dropped. For example, "STARBUCKS #1234 TORONTO ON" loses "1234" and "ON", leaves a lone "#", and
 * comes out as "starbucks toronto".
 */
#include "processing/records/vendor_keys.hpp"

#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

using text::Regex;

namespace {

std::string vendor_key(std::string_view description) {
  static const Regex noise[] = {
      Regex(R"(\b\d{2,}\b)"),
      Regex(R"(#\S+)"),
      Regex(R"(\bON\b|\bQC\b|\bAB\b|\bBC\b)"),
      Regex(R"(\bCA\b|\bUSA\b|\bUS\b)"),
      Regex(R"(\b(POS|PURCHASE|DEBIT|CREDIT|PAYMENT|FEE|INT)\b)"),
      Regex(R"(\bWWW\.\S+)"),
      Regex(R"(https?://\S+)", Regex::IgnoreCase),
      Regex(R"(\*+)"),
  };
  static const Regex spaces(R"(\s+)");
  std::string s = text::to_upper(text::nfkd(description));
  for (const auto& re : noise) s = re.replace_all(s, " ");
  s = text::to_lower(text::trim(spaces.replace_all(s, " ")));
  std::string out;
  size_t pos = 0;
  // Using <= gives the last word its own pass after the final space.
  while (pos <= s.size()) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) sp = s.size();
    std::string_view piece(s.data() + pos, sp - pos);
    size_t i = 0;
    bool keep = false;
    if (!piece.empty()) {
      char32_t first = text::next_cp(piece, i);
      // A word is kept when it has more than one code point or is a single letter, so "a" stays
      // and "&" goes.
      keep = i < piece.size() || text::is_letter(first);
    }
    if (keep) {
      if (!out.empty()) out += ' ';
      out.append(piece);
    }
    pos = sp + 1;
  }
  return out;
}

}  // namespace

std::string normalize_vendor(std::string_view description) {
  // An empty description gives an empty key without running any pattern.
  if (description.empty()) return "";
  // Not remembered here: the CSV loaders remember it per description, and the other
  // loaders see few rows.
  return vendor_key(description);
}

}  // namespace dkt
