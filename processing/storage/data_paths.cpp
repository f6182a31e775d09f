/*
 * Builds the data-folder layout under one root and keeps a single layout for the run in a
 * function-local slot. The slot is filled on the first data_paths() call unless init_data_paths
 * has already set it; a later init_data_paths replaces the value that earlier references see.
 * raw_file_stamp pulls a sortable stamp out of raw feed file names.
 */
#include "processing/storage/data_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace dkt {

DataPaths DataPaths::under(const fs::path& data) {
  DataPaths p;
  p.data = data;
  p.raw = data / "raw";
  p.processed = data / "processed";
  p.categories_file = data / "categories.json";
  p.cache_file = data / "category_cache.json";
  p.portals_file = data / "portals.json";
  p.bundle_file = data / "dashboard_data.json";
  p.queue_file = data / "unknown_vendors_queue.json";
  return p;
}

namespace {

std::optional<DataPaths>& paths_slot() {
  static std::optional<DataPaths> slot;
  return slot;
}

fs::path default_data_dir() {
  std::error_code ec;
  // For a program at /opt/dkt/bin/dkt this gives /opt/dkt/data; if the link cannot be resolved, a
  // relative "data" is used instead.
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fs::path("data");
  return exe.parent_path().parent_path() / "data";
}

}  // namespace

const DataPaths& data_paths() {
  auto& slot = paths_slot();
  if (!slot) {
    const char* env = std::getenv("DKT_DATA_DIR");
    slot = DataPaths::under(env && *env ? fs::path(env) : default_data_dir());
  }
  return *slot;
}

void init_data_paths(const fs::path& data) {
  paths_slot() = DataPaths::under(data);
}

namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string raw_file_stamp(std::string_view name) {
  if (!name.starts_with("plaid_") && !name.starts_with("simplefin_")) return "";
  for (std::string_view ext : {".removed.json", ".json"}) {
    if (name.ends_with(ext)) {
      name.remove_suffix(ext.size());
      break;
    }
  }
  // A second file of the same second is written with "-2", "-3", ... after its stamp.
  std::string count;
  if (size_t dash = name.rfind('-'); dash != std::string_view::npos) {
    const std::string_view n = name.substr(dash + 1);
    // The suffix counts only when the text before the dash ends in a stamp's "T" and six digits.
    // For example, "…T093015-2" gives "-000002", so "-10" sorts after "-9".
    if (!n.empty() && n.size() <= 6 && digits(n) && dash > 17 && name[dash - 7] == 'T') {
      count = "-" + std::string(6 - n.size(), '0') + std::string(n);
      name = name.substr(0, dash);
    }
  }
  constexpr size_t kStamp = 17;  // 2025-03-14T093015
  // The stamp must follow an underscore.
  if (name.size() <= kStamp || name[name.size() - kStamp - 1] != '_') return "";
  const std::string_view s = name.substr(name.size() - kStamp);
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || !digits(s.substr(0, 4)) ||
      !digits(s.substr(5, 2)) || !digits(s.substr(8, 2)) || !digits(s.substr(11)))
    return "";
  return std::string(s) + count;
}

}  // namespace dkt
