// Answers a page request from the embedded assets: the path's fall-back lookup, the Brotli
// decoding, fresh nonces for the marked elements and the policy sent with an HTML page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/shell/context.hpp"

namespace dkt::shell {

struct ServedFile {
  std::string path;  // the asset that answered
  std::string mime;
  std::string body;
  std::optional<std::string> policy;  // HTML pages only
};

// A fresh random unsigned 64-bit number for each call.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t system_random_u64();

// The asset for a request path ("/index.html", "/help", ...): the path itself, then with
// ".html", then followed by "/index.html", and finally the start page.
const Asset* find_asset(const AppContext& context, std::string_view path);

// Throws std::runtime_error when the stored bytes do not decode.
std::string brotli_decode(std::string_view stored);

ServedFile serve_asset(const AppContext& context, const Asset& asset,
                       const NonceSource& nonce = system_random_u64);

}  // namespace dkt::shell
