#include "processing/storage/temp_names.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "processing/storage/shared_group.hpp"

namespace dkt {

namespace {

constexpr std::string_view kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTag = 6;
constexpr std::string_view kMark = ".dkt-", kTmp = ".tmp";

// Takes "<sep><6 letters or digits>" off the end of `name` when it ends so.
bool drop_tag(std::string_view& name, std::string_view sep) {
  if (name.size() < sep.size() + kTag) return false;
  const std::string_view tag = name.substr(name.size() - kTag);
  if (tag.find_first_not_of(kLetters) != std::string_view::npos) return false;
  if (!name.substr(0, name.size() - kTag).ends_with(sep)) return false;
  name.remove_suffix(sep.size() + kTag);
  return true;
}

}  // namespace

int create_temp_beside(const fs::path& target, fs::path& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[kTag];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -1;
    std::string tag(kMark);
    for (unsigned char b : bytes) tag += kLetters[b % kLetters.size()];
    tmp = target;
    tmp += tag;
    tmp += kTmp;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    const fs::path folder = target.parent_path();
    struct stat st;
    if (fd >= 0 && ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0) share_new_file(fd, st);
    return fd;
  }
  return -1;
}

int create_replacement_beside(const fs::path& target, fs::path& tmp) {
  const int fd = create_temp_beside(target, tmp);
  struct stat st, made;
  // Set while the new file is ours alone. A name that is a link is replaced, not followed, so
  // it has no bits to keep; where the file system keeps no owner or bits, there is nothing to
  // keep either, and the write goes on.
  if (fd >= 0 && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::fstat(fd, &made) == 0) {
    // Only the superuser may give the file away; a member of the file's group may still keep
    // it the group's, so the members who share a folder through it can go on reading it.
    if ((st.st_uid != made.st_uid || st.st_gid != made.st_gid) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0 && st.st_gid != made.st_gid) {
      [[maybe_unused]] int grouped = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
    // A data file runs nothing: set-user-ID and set-group-ID bits are not handed on.
    [[maybe_unused]] int kept = ::fchmod(fd, st.st_mode & 07777 & ~(S_ISUID | S_ISGID));
  }
  return fd;
}

bool is_our_temp(std::string_view name) {
  if (!name.ends_with(kTmp)) return false;
  name.remove_suffix(kTmp.size());
  return drop_tag(name, kMark) && !name.empty();
}

bool is_temp_leftover(std::string_view name) {
  if (is_our_temp(name)) return true;
  constexpr std::string_view json = ".json";
  if (!name.ends_with(kTmp)) return false;
  name.remove_suffix(kTmp.size());
  drop_tag(name, ".");
  return name.size() > json.size() && name.ends_with(json);
}

}  // namespace dkt
