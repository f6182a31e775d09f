/*
 * Keeps a run's packed row bytes and hands back a 64-bit handle for each. Bytes go into blocks of
 * at least 1 MiB until the budget would be passed. After that they are appended to an unlinked
 * temporary file through pending_, which is flushed in 1 MiB pieces. A handle is an offset into
 * memory, or one with the top bit set into the file-plus-pending stream. File reads go through a
 * 256 KiB thread-local window tagged with the store's serial. The intern pools are separate and
 * guarded by pool_mutex_.
 */
#include "processing/records/row_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "processing/errors.hpp"

namespace dkt {

namespace {

// The top bit marks file handles; memory and file offsets each count from zero.
constexpr uint64_t kInFile = uint64_t{1} << 63;
constexpr size_t kBlock = size_t{1} << 20;
constexpr size_t kWindow = size_t{256} << 10;

// Serials start at 1, so a window whose serial is 0 belongs to no store.
std::atomic<uint64_t> next_serial{1};

[[noreturn]] void fail(const std::string& what) {
  throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": " + what);
}

// An unlinked file in the temporary folder: nothing is left behind whatever ends the run.
// -1 when none can be made.
int open_spill_file() {
  // With O_TMPFILE the file never has a name; otherwise mkostemp names it and unlink drops the
  // name right away, while the open descriptor still works.
  std::error_code ec;
  const std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) return -1;
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = dir + "/dkt-rows-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// This thread's last read of a store's file.
struct Window {
  uint64_t serial = 0;
  uint64_t begin = 0;
  std::string bytes;
};
thread_local Window window;

}  // namespace

RowStore::RowStore(size_t budget) : budget_(budget), serial_(next_serial++) {}

RowStore::~RowStore() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t RowStore::add(std::string_view bytes) {
  // A file is tried only when the budget would be passed, and spill_failed_ ensures that a failed
  // attempt is not repeated.
  if (!spill_failed_ && fd_ < 0 && in_memory_ + bytes.size() > budget_) {
    fd_ = open_spill_file();
    spill_failed_ = fd_ < 0;
  }
  if (fd_ < 0) {
    // A new block starts when the bytes would not fit in the spare capacity. So no row spans two
    // blocks, and appending never reallocates a block that earlier views point into.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < bytes.size()) {
      starts_.push_back(in_memory_);
      blocks_.emplace_back().reserve(std::max(kBlock, bytes.size()));
    }
    const uint64_t at = in_memory_;
    blocks_.back() += bytes;
    in_memory_ += bytes.size();
    return at;
  }
  // The handle is the row's place after every spilled byte, whether written or still pending.
  const uint64_t at = kInFile | spilled();
  pending_ += bytes;
  // After a write failure nothing more is flushed, and pending_ keeps every later row in memory.
  if (!spill_failed_ && pending_.size() >= kBlock) flush();
  return at;
}

void RowStore::flush() {
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::pwrite(fd_, pending_.data() + done, pending_.size() - done,
                               static_cast<off_t>(file_size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk: the rest stays in memory, as it would without a file.
      spill_failed_ = true;
      return;
    }
    done += static_cast<size_t>(n);
  }
  file_size_ += pending_.size();
  pending_.clear();
}

std::string_view RowStore::get(uint64_t at, size_t size) const {
  if (at & kInFile) return read_file(at & ~kInFile, size);
  // This finds the last block starting at or before `at`: with starts {0, 1048576} and at 1048600,
  // it gives block 1 at offset 24.
  const size_t block = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) -
                                           starts_.begin() - 1);
  return std::string_view(blocks_[block]).substr(at - starts_[block], size);
}

std::string_view RowStore::read_file(uint64_t at, size_t size) const {
  // Offsets at or past file_size_ have not been written yet and are read from pending_.
  if (at >= file_size_) return std::string_view(pending_).substr(at - file_size_, size);
  Window& w = window;
  if (w.serial == serial_ && at >= w.begin && at + size <= w.begin + w.bytes.size())
    return std::string_view(w.bytes).substr(at - w.begin, size);
  // Rows are mostly read in the order they came, so a window ahead serves the next ones.
  const size_t want = std::max(kWindow, size);
  // The serial is cleared before refilling, so a read that throws leaves no window claiming this
  // store.
  w.serial = 0;
  w.bytes.resize(want);
  size_t got = 0;
  while (got < want && at + got < file_size_) {
    const ssize_t n =
        ::pread(fd_, w.bytes.data() + got, std::min<uint64_t>(want - got, file_size_ - at - got),
                static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("temporary row file");
    got += static_cast<size_t>(n);
  }
  w.bytes.resize(got);
  w.serial = serial_;
  w.begin = at;
  // A row can begin in the file and end in pending_; its file part is joined with the pending
  // prefix.
  if (got < size) {
    // The row's end was still waiting to be written.
    std::string whole = w.bytes;
    whole += std::string_view(pending_).substr(0, size - got);
    w.bytes = std::move(whole);
  }
  return std::string_view(w.bytes).substr(0, size);
}

// Elements of these node-based containers keep their addresses as the containers grow, so the
// returned pointers last as long as the store.
const std::string* RowStore::intern(std::string_view text) {
  std::lock_guard lock(pool_mutex_);
  return &*pool_.emplace(text).first;
}

const UserTexts* RowStore::intern(UserTexts texts) {
  std::lock_guard lock(pool_mutex_);
  return &*user_pool_.insert(std::move(texts)).first;
}

}  // namespace dkt
