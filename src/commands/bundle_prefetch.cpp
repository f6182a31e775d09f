#include "src/commands/bundle_prefetch.hpp"

#include <sys/stat.h>

namespace dkt::desktop {

bool BundlePrefetch::Identity::operator==(const Identity& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

std::optional<BundlePrefetch::Identity> BundlePrefetch::identify(
    const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

BundlePrefetch::~BundlePrefetch() {
  if (thread_.joinable()) thread_.join();
}

void BundlePrefetch::start(std::filesystem::path file, Maker make) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  file_ = std::move(file);
  thread_ = std::thread([this, make = std::move(make)] {
    std::optional<Identity> before = identify(file_);
    std::optional<std::string> text;
    if (before) {
      try {
        text = make(file_);
      } catch (...) {
        // The command itself reads the file again and reports what is wrong with it.
      }
    }
    // A file replaced while it was read is not the one the text was made from.
    if (text && identify(file_) != before) text.reset();
    std::lock_guard lock(mutex_);
    identity_ = before;
    text_ = std::move(text);
    done_ = true;
    made_.notify_all();
  });
}

std::optional<std::string> BundlePrefetch::take(const std::filesystem::path& file) {
  std::unique_lock lock(mutex_);
  if (!started_) return std::nullopt;
  made_.wait(lock, [this] { return done_; });
  // Whatever was asked for, the text is not kept: it only serves the first load.
  std::optional<std::string> text = std::move(text_);
  text_.reset();
  if (!text || file != file_ || identify(file) != identity_) return std::nullopt;
  return text;
}

}  // namespace dkt::desktop
