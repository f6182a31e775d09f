/*
 * Converts the settings record to JSON and back. app_config_value builds the five-key reply
 * object, and config_file_text writes the same keys one per line. parse_config_text reads the text
 * strictly, requiring both flags and rejecting wrong types and repeated top-level keys.
 * read_config_file falls back to the defaults when the file is absent or its text is unusable.
 */
#include "src/config/config_file.hpp"

#include "processing/text/utf8.hpp"
#include "src/json/checked_parse.hpp"
#include "src/platform/files.hpp"

namespace dkt::desktop {

Value app_config_value(const AppConfig& config) {
  Value out = Value::object();
  if (config.data_folder) {
    const std::string& folder = config.data_folder->native();
    // The path's raw bytes are checked, because the JSON value must be valid UTF-8.
    if (!text::valid_utf8(folder)) throw CommandError("path contains invalid UTF-8 characters");
    out["data_folder"] = folder;
  } else {
    out["data_folder"] = nullptr;
  }
  out["first_run_done"] = config.first_run_done;
  out["tour_seen"] = config.tour_seen;
  // An absent optional is written as null, never left out, so the object always has all five keys.
  out["plaid_client_id"] = config.plaid_client_id ? Value(*config.plaid_client_id) : Value(nullptr);
  out["plaid_env"] = config.plaid_env ? Value(*config.plaid_env) : Value(nullptr);
  return out;
}

std::string config_file_text(const AppConfig& config) {
  Value value = app_config_value(config);
  // For example, the defaults become "{\n  \"data_folder\": null,\n  \"first_run_done\": false,
  // …\n}", with the closing brace on its own line and no final newline.
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (!first) out += ",\n";
    first = false;
    // The key goes through dump so that it is quoted and escaped exactly like the values.
    out += "  " + Value(key).dump() + ": " + member.dump();
  }
  out += "\n}";
  return out;
}

namespace {

// Missing or null gives nothing; a string gives its text; anything else is unusable.
bool optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // A missing key and an explicit null both leave out untouched.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool required_flag(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  // Both flags are required, so a file without first_run_done is unusable and reads as the
  // defaults.
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

std::optional<AppConfig> parse_config_text(std::string_view text) {
  CheckedJson parsed;
  try {
    parsed = parse_checked(text);
  } catch (const nlohmann::json::parse_error&) {
    return std::nullopt;
  }
  const nlohmann::json& object = parsed.value;
  if (!object.is_object()) return std::nullopt;
  for (const auto& repeated : parsed.repeated) {
    // Only a repeated key in the top-level object rejects the file; repeats inside nested values
    // are tolerated.
    if (repeated.object_path.empty()) return std::nullopt;
  }
  AppConfig config;
  std::optional<std::string> folder;
  if (!optional_text(object, "data_folder", folder) ||
      !required_flag(object, "first_run_done", config.first_run_done) ||
      !required_flag(object, "tour_seen", config.tour_seen) ||
      !optional_text(object, "plaid_client_id", config.plaid_client_id) ||
      !optional_text(object, "plaid_env", config.plaid_env)) {
    return std::nullopt;
  }
  if (folder) config.data_folder = std::filesystem::path(*folder);
  return config;
}

AppConfig read_config_file(const std::filesystem::path& path) {
  // An absent file gives the defaults; an unreadable one, or one with invalid bytes, throws below.
  if (!status_readable(path)) return AppConfig{};
  std::string text;
  if (read_file(path, text) || !text::valid_utf8(text)) throw CommandError("read config.json");
  // Text that parses but has the wrong shape also gives the defaults, with no error.
  return parse_config_text(text).value_or(AppConfig{});
}

}  // namespace dkt::desktop
