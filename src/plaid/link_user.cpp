/*
 * Derives an installation's user id by taking zlib's CRC-32 of the settings path's text and
 * printing it as eight lower-case hex digits after a fixed prefix.
 */
#include "src/plaid/link_user.hpp"

#include <zlib.h>

#include <cstdio>

#include "src/platform/os_error.hpp"

namespace dkt::desktop {

std::string link_user_id(const std::filesystem::path& config_path) {
  std::string text = path_text(config_path);
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08lx", crc & 0xffffffffUL);
  return std::string("dkt_user_") + hex;
}

}  // namespace dkt::desktop
