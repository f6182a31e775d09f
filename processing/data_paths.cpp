/*
 * Builds the data-folder layout from one root and keeps one process-wide copy, filled on first
 * data_paths call or replaced by init_data_paths; references returned earlier then see the new
 * layout.
 */
#include "processing/data_paths.hpp"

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
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  // Without a readable link to the program, the relative folder "data" under the working folder is
  // used.
  if (ec) return fs::path("data");
  // A program at /opt/app/bin/prog gives /opt/app/data.
  return exe.parent_path().parent_path() / "data";
}

}  // namespace

const DataPaths& data_paths() {
  auto& slot = paths_slot();
  if (!slot) {
    const char* env = std::getenv("DKT_DATA_DIR");
    // An empty DKT_DATA_DIR counts as unset.
    slot = DataPaths::under(env && *env ? fs::path(env) : default_data_dir());
  }
  return *slot;
}

void init_data_paths(const fs::path& data) {
  paths_slot() = DataPaths::under(data);
}

}  // namespace dkt
