// The data folder's `.dkt-lock`, where a lock's holder names itself and which is the lock
// where the folder cannot be: opened without following a link (nor waiting on a pipe), and
// only while it is a regular file of one link no longer than a name; read and written only
// where its own bits let this account do so, and made for every account that may write the
// folder.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace dkt {

inline constexpr std::string_view kLockFileName = ".dkt-lock";
// Where a run makes the file that is to replace it: one name for all, so that the runs that
// would replace it at once lock the same file.
inline constexpr std::string_view kLockReplacementName = ".dkt-lock.dkt-relock.tmp";
// Longer than any name a holder writes: a bigger file is not one of ours.
inline constexpr off_t kNameMax = 256;

// The file open to read, or -1.
int open_name_to_read(int folder_fd);

struct NameFile {
  int fd = -1;            // -1 when it is no file to lock
  bool writable = false;  // the holder's name may be kept there
  int refused = 0;        // why it could not be opened for writing
};
// The file open to lock, made when missing: for writing where that may be, else for reading,
// which a local lock takes just as well. A file of this account's is given the folder's group
// and the bits of each class that may read or write the folder.
NameFile open_name_to_lock(int folder_fd);

// Whether the file open as `fd` is still the one the folder names `.dkt-lock`: a lock taken
// on one that was replaced or removed since holds nothing.
bool names_lock_file(int folder_fd, int fd);

// For a lock that wants a file open for writing (as a network file system's server takes it)
// where this account may only read `.dkt-lock`, open as `old_fd`: a file of its own, made
// under a temporary name and locked there, is renamed over it. Only while no run holds the
// old file (a shared lock on it keeps any from taking it meanwhile) and no other run is
// replacing it (the temporary's lock), and only while the folder still names the old file.
// `lock` is the flock to use. Returns the new file's descriptor, locked and writable, or -1
// with errno: EWOULDBLOCK while another run holds or replaces the file, ESTALE when the file
// changed meanwhile (open it again), else why it cannot be replaced.
int replace_lock_file(int folder_fd, int old_fd, int (*lock)(int fd, int operation));
// Removes the file a killed replacement left, only while no run is putting it in place.
void clear_lock_replacement(int folder_fd, int (*lock)(int fd, int operation));

}  // namespace dkt
