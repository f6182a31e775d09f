#include "processing/storage/folder_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "processing/storage/data_paths.hpp"
#include "processing/storage/lock_name_file.hpp"
#include "processing/storage/temp_names.hpp"

namespace dkt {

namespace fs = std::filesystem;

namespace {

bool digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "YYYY-MM": the folders the downloads are written in.
bool month_folder(std::string_view name) {
  return name.size() == 7 && digits(name.substr(0, 4)) && name[4] == '-' &&
         digits(name.substr(5)) && name.substr(5) >= "01" && name.substr(5) <= "12";
}

// A download's name with nothing in it: no download is ever empty, so it is a claim that its
// finished file never replaced.
bool empty_claim(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!name.ends_with(".json") || raw_file_stamp(name).empty()) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_size == 0;
}

void clear_in(const fs::path& dir, bool claims_too) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code type_ec;
    // The lock file's replacement is locked while in use: the lock's own code clears it.
    const std::string name = path.filename().string();
    const bool ours = is_our_temp(name) && name != kLockReplacementName &&
                      it->symlink_status(type_ec).type() == fs::file_type::regular;
    if (ours || (claims_too && empty_claim(path))) ::unlink(path.c_str());
  }
}

}  // namespace

void clear_leftovers(const fs::path& folder) {
  clear_in(folder, false);
  clear_in(folder / "processed", false);
  std::error_code ec;
  fs::directory_iterator it(folder / "raw", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    // A download's claim is cleared only in a month folder of the data folder's own.
    const bool own = it->symlink_status(type_ec).type() == fs::file_type::directory;
    clear_in(it->path(), own && month_folder(it->path().filename().native()));
  }
}

}  // namespace dkt
