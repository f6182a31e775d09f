#include "processing/loaders/row_id.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>

#include "processing/common.hpp"

namespace dkt::detail {

namespace {

// fixed2(value) when value is the double nearest to a whole number of cents: then it lies
// closer to that number than half a cent (below 1e13), so rounding it gives the cents back.
void append_fixed2(std::string& out, double value) {
  const double cents = std::fabs(value) < 1e13 ? std::round(value * 100.0) : 0.0;
  if (cents / 100.0 != value) {
    out += fixed2(value);
    return;
  }
  char text[24];
  char* end = text;
  if (std::signbit(value)) *end++ = '-';  // "-0.00" included, as fixed2 writes it
  const auto whole = static_cast<unsigned long long>(std::fabs(cents));
  end = std::to_chars(end, text + sizeof text, whole / 100).ptr;
  *end++ = '.';
  *end++ = static_cast<char>('0' + whole % 100 / 10);
  *end++ = static_cast<char>('0' + whole % 10);
  out.append(text, end);
}

struct Sha1 {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha1() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

}  // namespace

std::string row_id(std::string_view portal, std::string_view account, std::string_view date,
                   double amount, std::string_view text) {
  thread_local Sha1 sha1;
  thread_local std::string key_buffer;
  std::string& key = key_buffer;
  key.clear();
  key.append(portal).append("|").append(account).append("|").append(date).append("|");
  append_fixed2(key, amount);
  key.append("|").append(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex2(sha1.ctx, sha1.md, nullptr);
  EVP_DigestUpdate(sha1.ctx, key.data(), key.size());
  EVP_DigestFinal_ex(sha1.ctx, digest, &len);
  static const char* hex = "0123456789abcdef";
  char suffix[17] = {'_'};
  for (int i = 0; i < 8; ++i) {
    suffix[1 + 2 * i] = hex[digest[i] >> 4];
    suffix[2 + 2 * i] = hex[digest[i] & 0xF];
  }
  std::string id;
  id.reserve(portal.size() + sizeof suffix);
  id.append(portal).append(suffix, sizeof suffix);
  return id;
}

}  // namespace dkt::detail
