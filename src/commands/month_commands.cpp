/*
 * Lists the month files in the data folder's processed/ directory, answers the dashboard bundle as
 * sorted compact JSON, and deletes or rebuilds month data. The commands that change files take the
 * folder lock for their whole run, and each checks that the folder is present first, so an
 * unplugged drive is reported rather than treated as empty. Deleting a month rebuilds the bundle
 * at once so that it no longer includes that month.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "processing/records/quoted.hpp"
#include "processing/text/utf8.hpp"
#include "src/bundle/bundle_builder.hpp"
#include "src/commands/local_data_commands.hpp"
#include "src/json/checked_parse.hpp"
#include "src/json/sorted_compact.hpp"
#include "src/platform/data_folder_lock.hpp"
#include "src/platform/files.hpp"
#include "src/platform/mapped_file.hpp"
#include "src/platform/os_error.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

namespace {

// The data folder for the commands that delete or rebuild.
fs::path require_folder_to_change(ConfigState& config) {
  // Reads a copy taken under the config mutex, so the folder cannot change midway through the
  // command.
  auto folder = config_snapshot(config).data_folder;
  if (!folder) throw CommandError("data folder not set");
  return *folder;
}

void remove_file(const fs::path& path) {
  // Any failure, including a file that does not exist, throws with errno's text; this is why
  // callers check status_readable before removing.
  if (::unlink(path.c_str()) != 0) throw CommandError(os_error_text(errno));
}

// For example, "2024-03.json" gives "2024-03" and "notes.txt" gives nothing; names that are not
// valid UTF-8 are skipped so the page only receives valid text.
std::optional<std::string> month_from_file_name(const fs::path& entry) {
  const std::string name = entry.filename().native();
  constexpr std::string_view suffix = ".json";
  if (!text::valid_utf8(name) || !name.ends_with(suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

}  // namespace

Value list_months(ConfigState& config) {
  fs::path processed = require_data_folder(config) / "processed";
  std::error_code ec;
  fs::directory_iterator it(processed, ec);
  if (ec) throw CommandError(os_error_text(ec));
  std::vector<std::string> months;
  // An error partway through ends the listing with the months already read, rather than failing
  // the whole command.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto month = month_from_file_name(it->path())) months.push_back(std::move(*month));
  }
  // Sorted by bytes, so the answer does not depend on the order the directory returns.
  std::sort(months.begin(), months.end());
  return months;
}

std::string load_bundle_json(ConfigState& config, BundlePrefetch* prefetch) {
  const fs::path folder = require_data_folder(config);
  fs::path file = folder / "dashboard_data.json";
  // An unreadable bundle answers the empty shape only when the folder itself exists; otherwise
  // require_folder_present throws the missing-folder error.
  if (!status_readable(file)) {
    // A folder that is not there (its drive unplugged) is no empty one.
    require_folder_present(folder);
    return R"({"categories":null,"months":[]})";
  }
  if (prefetch) {
    // take answers nothing unless the prefetch holds text for this very file; in that case the
    // file is read here.
    if (auto text = prefetch->take(file)) return std::move(*text);
  }
  return bundle_reply_text(file);
}

std::string bundle_reply_text(const fs::path& file) {
  MappedFile mapped;
  if (auto ec = mapped.open(file)) throw CommandError(os_error_text(ec));
  std::string_view text = mapped.view();
  // UTF-8 is checked before any JSON parsing, so invalid bytes get their own message.
  if (!text::valid_utf8(text)) throw CommandError("stream did not contain valid UTF-8");
  // The fast sorter returns nothing when it cannot handle the text, and the full parser then
  // either answers or supplies the error wording.
  if (auto sorted = sorted_compact_json(text)) return std::move(*sorted);
  // Only the full parser words the error the page shows.
  try {
    return parse_plain(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::parse_error& e) {
    throw CommandError(parse_error_text(e));
  }
}

Value reset_data(ConfigState& config) {
  fs::path folder = require_folder_to_change(config);
  // The lock lives until the function returns, so it covers every removal below.
  FolderLock held = lock_data_folder(folder);
  // With the folder gone there is nothing to reset, and saying it was done would mislead.
  require_folder_present(folder);
  fs::path processed = folder / "processed";
  if (status_readable(processed)) {
    std::error_code ec;
    fs::directory_iterator it(processed, ec);
    if (ec) throw CommandError(os_error_text(ec));
    // Paths are collected first and removed only after the scan, so the directory is never changed
    // while it is being iterated.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw CommandError(os_error_text(ec));
      if (is_json_path(it->path())) doomed.push_back(it->path());
    }
    // An error from increment ends the loop by turning the iterator into the end iterator, so the
    // check inside the loop never sees it; it is caught here.
    if (ec) throw CommandError(os_error_text(ec));
    // A failure partway through leaves the files before it already deleted.
    for (const auto& path : doomed) remove_file(path);
  }
  fs::path bundle = folder / "dashboard_data.json";
  if (status_readable(bundle)) remove_file(bundle);
  return nullptr;
}

Value delete_month(const std::string& month, ConfigState& config) {
  fs::path folder = require_folder_to_change(config);
  require_folder_present(folder);
  // The month names one file inside processed/, never a path elsewhere.
  if (month.find('/') != std::string::npos || month.find('\0') != std::string::npos) {
    throw CommandError("refusing to delete month " + dkt::quoted(month) +
                       ": not a plain file name");
  }
  fs::path file = folder / "processed" / (month + ".json");
  // The lock is taken only after the name is checked. A month file that is already gone is not an
  // error, and the bundle is rebuilt anyway.
  FolderLock held = lock_data_folder(folder);
  if (status_readable(file)) remove_file(file);
  build_dashboard_bundle(folder);
  return nullptr;
}

Value rebuild_bundle(ConfigState& config) {
  fs::path folder = require_folder_to_change(config);
  require_folder_present(folder);
  FolderLock held = lock_data_folder(folder);
  build_dashboard_bundle(folder);
  return nullptr;
}

}  // namespace dkt::desktop
