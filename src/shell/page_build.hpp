// The build step's work on one HTML page: inline scripts assembled from their "data-join"
// files, nonce markers on library scripts and on style elements, and the SHA-256 hashes of
// the inline scripts that end up with text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dkt::shell {

struct BuiltPage {
  std::string html;
  std::vector<std::string> hashes;  // "'sha256-<Base64>'", in document order
};

// `read_file` gives the text of a path named by data-join (relative to the pages folder).
// Throws std::runtime_error on a page it cannot take apart.
BuiltPage build_page(std::string_view html,
                     const std::function<std::string(const std::string&)>& read_file);

// "'sha256-" + Base64(SHA-256(text)) + "'".
std::string script_hash(std::string_view text);

}  // namespace dkt::shell
