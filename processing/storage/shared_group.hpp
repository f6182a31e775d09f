// What a file or folder the programs make for the first time takes from the folder it is made
// in, so that accounts who share a data folder through a group of theirs all go on writing
// what either of them made first: the folder's group where the writer may give it, and the
// bits that folder gives its group (for a file, read and write), whatever the umask. The rest
// of the mode is the umask's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace dkt {

// The writer's own group or one of its supplementary groups.
bool in_my_groups(gid_t gid);
// The new file open as `fd` in the group of the folder it was made in (`folder`, its status),
// with the read and write bits that folder gives its group.
void share_new_file(int fd, const struct stat& folder);
// The new folder at `made` in its parent's group, with the bits the parent gives that group.
void share_new_folder(const std::filesystem::path& made, const struct stat& parent);

}  // namespace dkt
