#include "processing/loaders/row_id.hpp"

#include <openssl/evp.h>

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
  if (std::signbit(value)) out += '-';  // "-0.00" included, as fixed2 writes it
  const auto whole = static_cast<unsigned long long>(std::fabs(cents));
  out += std::to_string(whole / 100);
  out += '.';
  out += static_cast<char>('0' + whole % 100 / 10);
  out += static_cast<char>('0' + whole % 10);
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
  thread_local std::string key;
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
  std::string id;
  id.reserve(portal.size() + 17);
  id.append(portal);
  id += '_';
  for (int i = 0; i < 8; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 0xF];
  }
  return id;
}

}  // namespace dkt::detail
