// The load_bundle reply made ahead on a thread of its own while the window is still loading
// its page, so the page's first load_bundle need not wait for it. It is taken only while the
// bundle file is still the one that was read: every writer replaces the file whole, so a
// changed bundle is another file (inode, size or time) and is read again.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace dkt::desktop {

class BundlePrefetch {
 public:
  using Maker = std::function<std::string(const std::filesystem::path&)>;

  BundlePrefetch() = default;
  BundlePrefetch(const BundlePrefetch&) = delete;
  BundlePrefetch& operator=(const BundlePrefetch&) = delete;
  ~BundlePrefetch();

  // Makes `make(file)` on another thread; a failure leaves nothing to take.
  void start(std::filesystem::path file, Maker make);
  // The text made ahead when it is of `file` as it is now; waits while it is made. Only the
  // first call can have it.
  std::optional<std::string> take(const std::filesystem::path& file);

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    bool operator==(const Identity& o) const;
  };
  static std::optional<Identity> identify(const std::filesystem::path& file);

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable made_;
  bool started_ = false;
  bool done_ = false;
  std::filesystem::path file_;
  std::optional<Identity> identity_;
  std::optional<std::string> text_;
};

}  // namespace dkt::desktop
