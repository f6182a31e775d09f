// The transaction record, data-folder paths, JSON file helpers and the text helpers that
// every loader uses to turn statement cells into normalised values.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "processing/errors.hpp"

namespace dkt {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Transaction {
  std::string id;
  std::string date;
  std::string vendor_raw;
  std::string vendor_key;
  double amount = 0.0;
  std::string portal;
  std::string account;
  std::string category = "Uncategorized";
  std::string subcategory = "Needs Review";
  std::string notes;
  bool deleted = false;
  std::string source_file;
  Json raw = Json::object();
  std::string institution_name;
  std::string account_last4;

  // portal + "_" + first 16 hex digits of SHA-1("portal|account|date|amount2|text").
  static std::string make_id(std::string_view portal, std::string_view account,
                             std::string_view date, double amount, std::string_view text);

  // All 15 keys in field order; the rvalue form moves the texts and the raw row.
  Json to_json() const&;
  Json to_json() &&;
  // Ignores unknown keys; missing defaults are filled; a missing required field
  // (id, date, vendor_raw, vendor_key, amount, portal) throws KeyError.
  static Transaction from_json(const Json& j, bool with_raw = true);
};

// Data-folder layout, fixed once per program run.
struct DataPaths {
  fs::path data;
  fs::path raw;
  fs::path processed;
  fs::path categories_file;
  fs::path cache_file;
  fs::path portals_file;
  fs::path bundle_file;
  fs::path queue_file;
  static DataPaths under(const fs::path& data);
};

// The paths in force: set by init_data_paths, or on first use from DKT_DATA_DIR (when set
// and not empty) or the folder "data" beside the program's own folder.
const DataPaths& data_paths();
void init_data_paths(const fs::path& data);

// Strict UTF-8 JSON file; throws FileNotFoundError, OSError, UnicodeDecodeError or
// JSONDecodeError.
Json load_json(const fs::path& path);
// The file's text after the same checks, for parsing by other means.
std::string read_json_text(const fs::path& path);
// Indent 2, non-ASCII as is; written to "<path>.tmp" and renamed over the target.
void save_json(const fs::path& path, const Json& value);
// The same text save_json writes.
std::string pretty_json(const Json& value);
// Writes a text to "<path>.tmp" and renames it over the target (folders created).
void write_text_atomic(const fs::path& path, const std::string& body);

std::string normalize_vendor(std::string_view description);
bool is_inter_portal_transfer(std::string_view description);
std::string extract_last4(std::string_view text);
// "YYYY-MM-DD", or throws ValueError("Unrecognized date: '<trimmed>'").
std::string parse_date(std::string_view text);
std::string month_key(std::string_view date);
std::string previous_month(std::optional<std::chrono::year_month_day> day = std::nullopt);
// Never throws; anything unreadable is 0.0.
double parse_amount(std::string_view text);
double parse_amount(const Json& value);
inline double parse_amount(const std::string& text) {
  return parse_amount(std::string_view(text));
}
inline double parse_amount(const char* text) {
  return parse_amount(std::string_view(text));
}
// Whole text file: UTF-8 (BOM dropped), else Windows-1252, else Latin-1; line ends to "\n".
std::string read_text_smart(const fs::path& path);

// Text between quotes with backslash escapes, as messages show it.
std::string quoted(std::string_view text);

// Nearest two-decimal value, exact halves to even.
double round2(double value);
// Exactly two decimals ("-0.00" for negative zero).
std::string fixed2(double value);

// Today's local date as "YYYY-MM-DD".
std::string today_local();

}  // namespace dkt
