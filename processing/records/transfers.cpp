/*
 * Decides whether a statement description is a transfer between the household's own portals. The
 * description is lowercased and first checked for any of seven substrings, which every pattern
 * needs. Only then is one large alternation regex searched anywhere in the text. For example,
 * "PAYMENT TO RBC VISA" contains "pay" and matches the "payment to" branch followed by a card
 * name.
 */
#include "processing/records/transfers.hpp"

#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

using text::Regex;

namespace {

bool matches_a_transfer_pattern(std::string_view description) {
  // The card names shared by the "payment to" and "transfer to" branches; each needs word
  // boundaries on both sides.
  static const char* cards =
      R"((mastercard|paypal|amazon|instacart|visa|amex|american express|capital ?one|chase|rbc visa|td visa))";
  static const Regex any(
      std::string(R"(\bpaypal\b.*\b(payment|transfer|withdraw|topup)\b)") +
      R"(|\b(payment|transfer|withdraw|topup)\b.*\bpaypal\b)" +
      R"(|\binstacart\b.*\b(payment|charge)\b)" +
      R"(|\bamazon\b.*\b(gift card reload|reload|prime balance)\b)" +
      R"(|\bcredit card payment\b)" + R"(|\bcc payment\b)" +
      R"(|\bonline payment\b.*\bmastercard\b)" + R"(|\bpayment to\b.*\b)" + cards + R"(\b)" +
      R"(|\btransfer to\b.*\b)" + cards + R"(\b)" +
      R"(|\btransfer from\b.*\b(chequing|savings)\b.*\b(mastercard|visa|amex|credit card)\b)" +
      R"(|\b(visa|mastercard|amex)\s+payment\b)" + R"(|\binternet banking transfer\b)" +
      R"(|\bautomatic payment received - thank you\b)" + R"(|\bonline payment\b.*\bthank you\b)" +
      R"(|\bpayment\b.*\bthank you\b)" + R"(|\bautomatic\s+(payment|pymt)\s+received\b)" +
      R"(|\bonline transfer.*\btf\b)");
  // Every pattern needs one of these words, so most descriptions skip the regex.
  const std::string lower = text::to_lower(description);
  static const std::string_view needs[] = {"pay",       "transfer", "withdraw", "topup",
                                           "instacart", "amazon",   "pymt"};
  bool candidate = false;
  // Once one word is found, the || skips the remaining finds.
  for (auto word : needs) candidate = candidate || lower.find(word) != std::string::npos;
  return candidate && any.search(lower);
}

}  // namespace

bool is_inter_portal_transfer(std::string_view description) {
  // An empty description returns false before any lowercasing or search.
  if (description.empty()) return false;
  return matches_a_transfer_pattern(description);
}

}  // namespace dkt
