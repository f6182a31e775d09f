// The Link user id of this installation: stable per settings file, stored nowhere.
#pragma once

#include <filesystem>
#include <string>

namespace dkt::desktop {

// "dkt_user_" and the CRC-32 of the settings path's UTF-8 text, as 8 lower-case hex digits.
std::string link_user_id(const std::filesystem::path& config_path);

}  // namespace dkt::desktop
