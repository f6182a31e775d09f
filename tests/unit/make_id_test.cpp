#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <vector>

#include "processing/records/amounts.hpp"
#include "processing/records/transaction.hpp"
#include "support/awkward_amounts.hpp"

namespace dkt {
namespace {

// The id as it is defined: the portal, "_" and the first 16 hex digits of the SHA-1 of
// "portal|account|date|fixed2(amount)|text".
std::string reference_id(std::string_view portal, std::string_view account, std::string_view date,
                         double amount, std::string_view text) {
  std::string key = std::string(portal) + "|" + std::string(account) + "|" + std::string(date) +
                    "|" + fixed2(amount) + "|" + std::string(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha1(), nullptr);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(portal) + "_" + hex;
}

// Above all where the amount's text is written by the shortcut for whole cents or falls back
// to rounding.
TEST(MakeId, IsTheDefinedDigestForEveryKindOfAmount) {
  std::vector<double> amounts = test::awkward_amounts();
  amounts.push_back(std::nan(""));
  for (double amount : amounts) {
    EXPECT_EQ(Transaction::make_id("bmo", "BMO Chequing", "2024-01-15", amount, "TIM HORTONS #12"),
              reference_id("bmo", "BMO Chequing", "2024-01-15", amount, "TIM HORTONS #12"))
        << amount;
  }
  const std::string long_text(300, 'x');
  EXPECT_EQ(Transaction::make_id("p", "", "", 1.5, long_text),
            reference_id("p", "", "", 1.5, long_text));
  EXPECT_EQ(Transaction::make_id("", "a|b", "d", 7.0, ""), reference_id("", "a|b", "d", 7.0, ""));
}

}  // namespace
}  // namespace dkt
