#include <filesystem>

#include "processing/storage/durable_files.hpp"
#include "src/commands/local_data_commands.hpp"
#include "src/config/config_file.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/data_folder_lock.hpp"
#include "src/platform/os_error.hpp"
#include "src/seeds/seeds.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

namespace {

// A NUL byte would cut the name short at the system call and name another folder.
bool has_nul(const fs::path& path) {
  return path.native().find('\0') != std::string::npos;
}

bool is_existing_directory(const fs::path& path) {
  if (has_nul(path)) return false;
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The folder with every missing parent, then raw/ and processed/ shared as the folder is
// (each new one on the disk in its parent before the seeds and the settings that name it),
// then the missing seed files.
void prepare_folder(const fs::path& folder) {
  if (const int err = make_folders(folder)) throw CommandError(os_error_text(err));
  for (const char* sub : {"raw", "processed"}) {
    if (const int err = make_folders_in(folder, folder / sub))
      throw CommandError(os_error_text(err));
  }
  FolderLock held = lock_data_folder(folder);
  write_missing_seeds(folder);
}

// A named folder that is not there may lie on a drive that is not mounted, whose mount point
// stays: made there, it would be a new empty folder that the drive hides once it is back.
bool folder_absent(const fs::path& folder) {
  std::error_code ec;
  return fs::status(folder, ec).type() == fs::file_type::not_found;
}

void remember_folder(ConfigState& config, const fs::path& folder) {
  change_config(config, [&](AppConfig& c) {
    c.data_folder = folder;
    c.first_run_done = true;
  });
  save_config(config);
}

}  // namespace

Value app_version() {
  return kAppVersion;
}

Value startup_check(AppHandle&, ConfigState& config, bool make_missing) {
  auto configured = config_snapshot(config).data_folder;
  if (configured && is_existing_directory(*configured)) {
    // A folder that an earlier run left half-made gets the seed files it lacks; every file
    // it has stays as it is.
    if (lacks_a_seed(*configured)) {
      FolderLock held = lock_data_folder(*configured);
      write_missing_seeds(*configured);
    }
    return nullptr;
  }
  fs::path folder;
  if (configured) {
    if (has_nul(*configured) || (!make_missing && folder_absent(*configured)))
      throw folder_missing_error(*configured);
    folder = *configured;
  } else {
    auto data_dir = app_data_dir();
    if (!data_dir) throw CommandError("could not determine the home directory");
    folder = *data_dir / "data";
  }
  prepare_folder(folder);
  remember_folder(config, folder);
  return nullptr;
}

Value set_data_folder(const std::string& folder, ConfigState& config) {
  if (!is_existing_directory(folder)) throw CommandError("not a directory: " + folder);
  prepare_folder(folder);
  remember_folder(config, folder);
  return app_config_value(config_snapshot(config));
}

Value detect_existing_data_folder() {
  return nullptr;
}

}  // namespace dkt::desktop
