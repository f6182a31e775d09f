/*
 * Rebuilds dashboard_data.json from categories.json and from each .json file in processed/, taken
 * in file name order. The result is one compact JSON text written with write_file_atomic. Files
 * are read through read_json_or_empty: a file that can't be read or isn't UTF-8 stops the build,
 * while one that doesn't parse stands in as an empty object.
 */
#include "src/bundle/bundle_builder.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/json/checked_parse.hpp"
#include "src/platform/files.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

bool is_json_path(const fs::path& entry) {
  const std::string name = entry.filename().native();
  auto dot = name.rfind('.');
  // A dot at index 0 marks a name such as ".json", which doesn't count. In "a.b.json" only the
  // text after the last dot, "json", is compared.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  return text::valid_utf8(extension) && extension == "json";
}

namespace {

// The file's value; an empty object when it is not JSON or nests too deep. False when it is no
// UTF-8 text.
bool read_json_or_empty(const fs::path& path, nlohmann::json& out) {
  std::string text;
  // A true return from read_file is treated as a failed read.
  if (read_file(path, text) || !text::valid_utf8(text)) return false;
  out = parse_or_discarded(text);
  // A month that doesn't parse still keeps its place in the array, as an empty object.
  if (out.is_discarded()) out = nlohmann::json::object();
  return true;
}

std::vector<std::pair<std::string, fs::path>> month_files(const fs::path& processed) {
  std::vector<std::pair<std::string, fs::path>> files;
  // A processed folder that is missing or unreadable gives an empty list, so the bundle then has
  // "months": [].
  if (!status_readable(processed)) return files;
  std::error_code ec;
  fs::directory_iterator it(processed, ec);
  if (ec) throw CommandError("read processed dir");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error in the middle of the listing ends it quietly, keeping the entries gathered so far.
    if (ec) break;
    if (is_json_path(it->path())) files.emplace_back(it->path().filename().native(), it->path());
  }
  // Sorting by the file name's bytes makes the order of "months" independent of the order in which
  // the directory lists its entries.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return files;
}

}  // namespace

void build_dashboard_bundle(const fs::path& data_folder) {
  const fs::path processed = data_folder / "processed";
  const fs::path categories_file = data_folder / "categories.json";

  nlohmann::json categories = nlohmann::json::object();
  // A missing categories.json leaves the empty object in place; a file that exists but can't be
  // read as UTF-8 text is an error.
  if (status_readable(categories_file) && !read_json_or_empty(categories_file, categories)) {
    throw CommandError("read categories.json");
  }

  nlohmann::json months = nlohmann::json::array();
  for (const auto& [name, path] : month_files(processed)) {
    nlohmann::json month;
    if (!read_json_or_empty(path, month)) throw CommandError("read month json");
    months.push_back(std::move(month));
  }

  nlohmann::json bundle = {{"categories", std::move(categories)}, {"months", std::move(months)}};
  std::string text;
  try {
    // nlohmann's dump throws its own exceptions, for example on a string it can't encode as UTF-8.
    text = bundle.dump();
  } catch (const nlohmann::json::exception&) {
    throw CommandError("serialize bundle");
  }
  // Replaced by rename, so an interrupted write never leaves a truncated bundle.
  if (write_file_atomic(data_folder / "dashboard_data.json", text)) {
    throw CommandError("write bundle");
  }
}

}  // namespace dkt::desktop
