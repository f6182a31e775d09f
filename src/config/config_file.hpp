// The text form of config.json: the fixed seven-line layout it is written in, the strict
// reading of it at start-up, and the compact object the commands answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/commands/reply.hpp"
#include "src/config/app_config.hpp"

namespace dkt::desktop {

// All five keys in field order, one per line, no final newline. Throws CommandError
// "path contains invalid UTF-8 characters".
std::string config_file_text(const AppConfig& config);

// The record, or nothing when the text is unusable (not one object, a repeated key, a
// missing or non-boolean flag, a wrong type).
std::optional<AppConfig> parse_config_text(std::string_view text);

// The start-up read: defaults when the file's status cannot be read or its text is
// unusable; CommandError "read config.json" when it exists but is no readable UTF-8 text.
AppConfig read_config_file(const std::filesystem::path& path);

// The compact reply object, five keys in field order. Throws as config_file_text.
Value app_config_value(const AppConfig& config);

}  // namespace dkt::desktop
