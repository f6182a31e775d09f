#include "processing/storage/durable_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "processing/storage/shared_group.hpp"

namespace dkt {

namespace {

// Enough waits side by side for the file system to commit a run's files together; and how
// many files may wait open for their flush, so that a run of many months keeps few open.
constexpr size_t kFlushThreads = 16;
constexpr size_t kOpenAtOnce = 64;

// Runs work(i) for each i below `count`, the waits side by side.
void side_by_side(size_t count, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < count;) work(i);
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < std::min(count, kFlushThreads); ++k) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer waits at once, the same flushes
    }
  }
  worker();
  for (auto& t : helpers) t.join();
}

// Whether the temporary holds the bytes of its target, in the same form, so that publishing it
// would change nothing.
bool same_as_target(int fd, const fs::path& tmp, const fs::path& target) {
  struct stat made, old;
  if (::fstat(fd, &made) != 0 || ::lstat(target.c_str(), &old) != 0) return false;
  if (!same_form(made, old) || made.st_size != old.st_size) return false;
  const int a = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int b = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool same = a >= 0 && b >= 0;
  std::vector<char> x(1 << 20), y(1 << 20);
  for (off_t at = 0; same && at < made.st_size;) {
    const ssize_t n = ::pread(a, x.data(), x.size(), at);
    same = n > 0 && ::pread(b, y.data(), static_cast<size_t>(n), at) == n &&
           std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
    at += n;
  }
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return same;
}

// Brings the bytes of an unchanged target to the disk, at once where they are there already:
// its name and size are the file system's since it was written, and a full flush would wait
// for the other files of the run the file system commits with it.
int flush_target(const fs::path& target) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  constexpr unsigned kWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  const int err = fd < 0 ? errno : ::sync_file_range(fd, 0, 0, kWait) == 0 ? 0 : errno;
  if (fd >= 0) ::close(fd);
  return err;
}

// Large files flushed on a thread of their own while they are still being written. A disk that
// keeps what it is sent in a cache of its own empties it only when a file is flushed, and takes
// as long as the bytes it holds: flushed as they come, the wait falls while the rest is made,
// not before the rename.
class EarlyFlushes {
 public:
  // Never destroyed: its thread may still be flushing when the program ends.
  static EarlyFlushes& get() {
    static EarlyFlushes* const flushes = new EarlyFlushes;
    return *flushes;
  }

  void ask(int fd, const fs::path& path) {
    // A file of a megabyte or more is flushed, and again each time it grew by some megabytes:
    // each flush costs the disk a round of its own, and what is left for the publication's
    // flush is little all the same.
    constexpr off_t kLarge = off_t{1} << 20;
    constexpr off_t kStep = off_t{4} << 20;
    constexpr size_t kKept = 64;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kLarge) return;
    const File file{st.st_dev, st.st_ino};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& waiting : queue_)
        if (waiting.first == file) return;  // its flush will take these bytes too
      auto asked = std::find_if(asked_.begin(), asked_.end(),
                                [&file](const auto& known) { return known.first == file; });
      if (asked != asked_.end() && st.st_size < asked->second + kStep) return;
      if (asked != asked_.end()) asked_.erase(asked);
      if (asked_.size() >= kKept) asked_.pop_front();
      asked_.emplace_back(file, st.st_size);
    }
    // A description of its own: an error the early flush meets stays for the publication's
    // flush to report.
    const int own = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return;
    struct stat opened;
    if (::fstat(own, &opened) != 0 || File{opened.st_dev, opened.st_ino} != file || !start()) {
      ::close(own);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back(file, own);
    wake_.notify_one();
  }

 private:
  using File = std::pair<dev_t, ino_t>;

  // Whether the thread runs; a program that cannot start one flushes at publication only.
  bool start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        return false;
      }
    }
    return true;
  }

  // Takes whatever waits: all of it is sent to the disk at once, then one flush empties the
  // disk's cache of all of it.
  void run() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::vector<int> files;
      for (const auto& waiting : queue_) files.push_back(waiting.second);
      queue_.clear();
      lock.unlock();
      for (const int fd : files) {
        [[maybe_unused]] const int sent = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      }
      constexpr unsigned kWritten =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      for (const int fd : files) {
        [[maybe_unused]] const int written = ::sync_file_range(fd, 0, 0, kWritten);
      }
      // Past the C library's wrapper: a head start, not one of the flushes that the order of a
      // publication rests on, and not seen as one by what watches those.
      [[maybe_unused]] const long flushed = ::syscall(SYS_fdatasync, files.back());
      for (const int fd : files) ::close(fd);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<File, int>> queue_;
  std::deque<std::pair<File, off_t>> asked_;  // the size each recent file had when last asked
  bool started_ = false;
};

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

bool same_form(const struct stat& made, const struct stat& target) {
  return S_ISREG(target.st_mode) && target.st_nlink == 1 && made.st_mode == target.st_mode &&
         made.st_uid == target.st_uid && made.st_gid == target.st_gid;
}

void start_writeback(int fd, const fs::path& path) {
  EarlyFlushes::get().ask(fd, path);
}

int flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = fd < 0 ? errno : ::fsync(fd) == 0 ? 0 : errno;
  if (fd >= 0) ::close(fd);
  // A folder that cannot be opened, or a file system without the flush, has nothing to wait
  // for: the names are published all the same.
  if (err == EINVAL || err == ENOTSUP || err == EROFS || err == EACCES || err == EPERM) return 0;
  return err;
}

int make_folders(const fs::path& folder) {
  fs::path at = folder.lexically_normal();
  if (at.filename().empty()) at = at.parent_path();
  std::vector<fs::path> missing;
  struct stat st;
  bool found = false;
  while (!at.empty() && !(found = ::stat(at.c_str(), &st) == 0)) {
    if (errno != ENOENT) return errno;
    missing.push_back(at);
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  // A file where a folder is wanted, as mkdir says of a name below a file.
  if (found && !S_ISDIR(st.st_mode)) return ENOTDIR;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (int err = flush_folder(folder_of(*it))) return err;
  }
  return 0;
}

int make_folders_in(const fs::path& top, const fs::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return 0;
  if (errno != ENOENT) return errno;
  const fs::path inside = folder.lexically_relative(top);
  if (inside.empty() || *inside.begin() == "..") return ENOENT;
  if (::stat(top.c_str(), &st) != 0) return errno;
  fs::path at = top;
  for (const fs::path& part : inside) {
    if (part.empty() || part == ".") continue;
    const fs::path parent = at;
    const struct stat parent_st = st;
    at /= part;
    if (::stat(at.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return errno;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    share_new_folder(at, parent_st);
    if (int err = flush_folder(parent)) return err;
    if (::stat(at.c_str(), &st) != 0) return errno;
  }
  return 0;
}

Replacements::~Replacements() {
  for (const auto& e : entries_) {
    if (e.fd >= 0) ::close(e.fd);
    ::unlink(e.tmp.c_str());
  }
}

void Replacements::add(int fd, fs::path tmp, fs::path target, Compared compared) {
  entries_.push_back({fd,
                      std::move(tmp),
                      std::move(target),
                      {},
                      compared == Compared::same,
                      compared != Compared::no});
  size_t open = 0;
  for (const auto& e : entries_) open += e.fd >= 0;
  if (open >= kOpenAtOnce) flush_open();
}

void Replacements::flush_open() {
  std::vector<Entry*> open;
  for (auto& e : entries_)
    if (e.fd >= 0) open.push_back(&e);
  side_by_side(open.size(), [this, &open](size_t i) {
    Entry& e = *open[i];
    // A document written again as it stands is left as it is: nothing waits on its bytes twice.
    if (!e.compared) e.unchanged = keep_unchanged_ && same_as_target(e.fd, e.tmp, e.target);
    if (e.unchanged) {
      if (const int err = flush_target(e.target)) e.outcome = {Step::flush, err};
    } else if (::fsync(e.fd) != 0) {
      e.outcome = {Step::flush, errno};
    }
  });
  for (Entry* e : open) {
    if (::close(e->fd) != 0 && e->outcome.failed == Step::done) e->outcome = {Step::flush, errno};
    e->fd = -1;
  }
}

std::vector<Replacements::Outcome> Replacements::publish() {
  // A rename over a large file frees the old one's blocks before it returns: renames of
  // distinct targets go side by side, so the disk frees several at once.
  std::set<fs::path> targets;
  for (const auto& e : entries_) targets.insert(e.target);
  return publish(
      [](const fs::path& tmp, const fs::path& target) {
        return ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
      },
      targets.size() == entries_.size());
}

std::vector<Replacements::Outcome> Replacements::publish(const Publish& name) {
  return publish(name, false);
}

std::vector<Replacements::Outcome> Replacements::publish(const Publish& name, bool at_once) {
  flush_open();
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  auto publish_one = [&entries, &name](size_t i) {
    Entry& e = entries[i];
    if (e.outcome.failed != Step::done || e.unchanged) return;
    if (const int err = name(e.tmp, e.target)) e.outcome = {Step::rename, err};
  };
  if (at_once) {
    side_by_side(entries.size(), publish_one);
  } else {
    for (size_t i = 0; i < entries.size(); ++i) publish_one(i);
  }
  std::map<fs::path, std::vector<size_t>> folders;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].outcome.failed == Step::done && !entries[i].unchanged) {
      folders[folder_of(entries[i].target)].push_back(i);
    } else {
      ::unlink(entries[i].tmp.c_str());
    }
  }
  for (const auto& [folder, published] : folders) {
    if (const int err = flush_folder(folder)) {
      for (size_t i : published) entries[i].outcome = {Step::folder, err};
    }
  }
  std::vector<Outcome> outcomes;
  for (const auto& e : entries) outcomes.push_back(e.outcome);
  return outcomes;
}

Replacements::Outcome replace_file(int fd, const fs::path& tmp, const fs::path& target,
                                   Replacements::Compared compared) {
  Replacements one;
  one.add(fd, tmp, target, compared);
  return one.publish().front();
}

}  // namespace dkt
