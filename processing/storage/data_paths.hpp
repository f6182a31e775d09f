// The data-folder layout (raw statements, processed months, the shared JSON files) and the
// one layout in force for the program's run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// The "YYYY-MM-DDTHHMMSS" a raw feed file's name ends with, "" when it has none; a second
// file of that second, named "<stamp>-<n>", gives "<stamp>-<n in six digits>", so the texts
// sort in the order the files were written.
std::string raw_file_stamp(std::string_view file_name);

}  // namespace dkt
