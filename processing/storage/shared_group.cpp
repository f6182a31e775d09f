#include "processing/storage/shared_group.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace dkt {

bool in_my_groups(gid_t gid) {
  if (gid == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

void share_new_file(int fd, const struct stat& folder) {
  struct stat made;
  if (::fstat(fd, &made) != 0) return;
  if (made.st_gid != folder.st_gid &&
      (::fchown(fd, static_cast<uid_t>(-1), folder.st_gid) != 0 || ::fstat(fd, &made) != 0))
    return;  // where the writer may not give the group, the file stays its own group's
  const mode_t mode = (made.st_mode & 07777) | (folder.st_mode & (S_IRGRP | S_IWGRP));
  if (mode != (made.st_mode & 07777)) {
    [[maybe_unused]] int shared = ::fchmod(fd, mode);
  }
}

void share_new_folder(const std::filesystem::path& made, const struct stat& parent) {
  // Another's group is not given, nor its bits set: a chmod by a non-member would also drop
  // the set-group-ID bit a parent of that bit handed on.
  if (::geteuid() != 0 && !in_my_groups(parent.st_gid)) return;
  struct stat st;
  if (::stat(made.c_str(), &st) != 0) return;
  if (st.st_gid != parent.st_gid &&
      ::chown(made.c_str(), static_cast<uid_t>(-1), parent.st_gid) != 0)
    return;
  const mode_t mode = (st.st_mode & 07777) | (parent.st_mode & S_IRWXG);
  if (mode != (st.st_mode & 07777)) {
    [[maybe_unused]] int shared = ::chmod(made.c_str(), mode);
  }
}

}  // namespace dkt
