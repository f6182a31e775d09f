// Standard Base64 of some bytes, as a bank hands out a setup token.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace dkt::desktop::testing {

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace dkt::desktop::testing
