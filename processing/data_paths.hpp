// The data-folder layout (raw statements, processed months, the shared JSON files) and the
// one layout in force for the program's run.
#pragma once

#include <filesystem>

namespace dkt {

namespace fs = std::filesystem;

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

}  // namespace dkt
