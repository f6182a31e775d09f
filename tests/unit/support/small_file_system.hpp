// A tmpfs of a chosen size mounted over a folder, for a disk that fills up: resized to leave
// only a little room, then grown again as a user frees space. Needs the right to mount; a test
// skips where it has none. Unmounted when done.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace dkt::test {

class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
    std::filesystem::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, size_option(bytes).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }

  // Room for about `bytes` more than it holds now.
  bool leave_room(std::uint64_t bytes) {
    struct statvfs s;
    if (::statvfs(at_.c_str(), &s) != 0) return false;
    const std::uint64_t used = (s.f_blocks - s.f_bfree) * s.f_frsize;
    return resize(used + bytes);
  }
  bool resize(std::uint64_t bytes) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, size_option(bytes).c_str()) == 0;
  }

 private:
  static std::string size_option(std::uint64_t bytes) { return "size=" + std::to_string(bytes); }

  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace dkt::test
