/*
 * Turns system errors into their strerror text with the number, and paths into valid UTF-8 reply
 * text.
 */
#include "src/platform/os_error.hpp"

#include <cstring>

#include "processing/text/utf8.hpp"

namespace dkt::desktop {

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Only errno-valued categories go through strerror. Any other category gives its own message
  // without a number.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::string path_text(const std::filesystem::path& path) {
  return text::sanitize_utf8(path.native());
}

}  // namespace dkt::desktop
