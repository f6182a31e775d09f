/*
 * ReplacementText is the cookie behind a stdio stream whose buffered writes arrive at take. While
 * a target is open, each piece is compared against the target at offset matched_, and only its
 * length is counted. At the first mismatch, copy_matched copies the matched prefix into the
 * temporary and closes the target. After that every piece is written directly. Errors latch in
 * err_, and finish reports no, same or differs.
 */
#include "processing/storage/replacement_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dkt {

namespace {

constexpr size_t kBuffer = size_t{256} << 10;

int write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes becomes EIO, so the loop cannot spin forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

ReplacementText::ReplacementText(int fd, const fs::path& target, bool compare)
    : fd_(fd), target_path_(target) {
  struct stat named, opened;
  // lstat makes sure a symlink is never compared. Only a regular file with a single link is
  // compared at all.
  if (compare && ::lstat(target.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
      named.st_nlink == 1) {
    target_ = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // The inode check ties the open descriptor to the file lstat saw. If the file was swapped in
    // between, the text is written without comparison.
    if (target_ >= 0 && (::fstat(target_, &opened) != 0 || opened.st_ino != named.st_ino ||
                         opened.st_dev != named.st_dev)) {
      ::close(target_);
      target_ = -1;
    }
    target_size_ = named.st_size;
  }
  buffer_.resize(kBuffer);
  // Only the write function is given, so bytes reach take when the buffer fills and when the
  // stream is closed.
  stream_ = ::fopencookie(this, "w", {nullptr, &ReplacementText::take, nullptr, nullptr});
  if (stream_) std::setvbuf(stream_, buffer_.data(), _IOFBF, buffer_.size());
}

ReplacementText::~ReplacementText() {
  if (stream_) std::fclose(stream_);
  if (target_ >= 0) ::close(target_);
}

ssize_t ReplacementText::take(void* self, const char* bytes, size_t size) {
  auto& text = *static_cast<ReplacementText*>(self);
  // A failed write is told at the end; the rest of the text goes nowhere.
  if (text.err_ != 0) return static_cast<ssize_t>(size);
  if (text.target_ >= 0) {
    if (text.matches(bytes, size)) {
      text.matched_ += static_cast<off_t>(size);
      return static_cast<ssize_t>(size);
    }
    // copy_matched closes target_, so later pieces skip comparison.
    text.err_ = text.copy_matched();
  }
  if (text.err_ == 0) text.err_ = write_all(text.fd_, bytes, size);
  return static_cast<ssize_t>(size);
}

bool ReplacementText::matches(const char* bytes, size_t size) {
  // A text longer than the target cannot match. For example, with a 10-byte target, 8 matched and
  // a 5-byte piece, this returns false.
  if (matched_ + static_cast<off_t>(size) > target_size_) return false;
  compared_.resize(std::min(size, kBuffer));
  for (size_t done = 0; done < size;) {
    const size_t want = std::min(size - done, compared_.size());
    // A short read compares what it got and reads on. A read of zero bytes means the target ended,
    // which counts as a mismatch.
    const ssize_t n = ::pread(target_, compared_.data(), want, matched_ + static_cast<off_t>(done));
    if (n <= 0 || std::memcmp(compared_.data(), bytes + done, static_cast<size_t>(n)) != 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int ReplacementText::copy_matched() {
  off_t at = 0;
  int err = 0;
  // In the kernel, and on a file system that shares blocks, as shared blocks; where a kernel or
  // file system copies no file to another, through memory.
  bool in_kernel = true;
  std::vector<char> piece;
  while (at < matched_ && err == 0) {
    const size_t left = static_cast<size_t>(matched_ - at);
    if (in_kernel) {
      // copy_file_range advances `at` itself and writes at fd_'s current offset.
      const ssize_t n = ::copy_file_range(target_, &at, fd_, nullptr, left, 0);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      // These errors mean the kernel cannot copy between these two files. The loop falls back to
      // reading and writing through memory, starting from the current `at`.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        in_kernel = false;
        piece.resize(kBuffer);
        continue;
      }
      err = n < 0 ? errno : EIO;  // the target ended before what matched of it
      continue;
    }
    const ssize_t got = ::pread(target_, piece.data(), std::min(piece.size(), left), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      err = got < 0 ? errno : EIO;
      continue;
    }
    err = write_all(fd_, piece.data(), static_cast<size_t>(got));
    at += got;
  }
  ::close(target_);
  target_ = -1;
  // differed_ tells finish that the temporary now holds the text, even though the target is
  // closed.
  differed_ = true;
  compared_ = {};
  return err;
}

ReplacementText::End ReplacementText::finish() {
  if (stream_) {
    const bool flushed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    // A close failure with errno unset is reported as EIO.
    if (!flushed && err_ == 0) err_ = errno != 0 ? errno : EIO;
  }
  buffer_ = {};
  using Compared = Replacements::Compared;
  if (err_ != 0) return {err_, Compared::no};
  // When the text was never compared, the temporary already holds every byte.
  if (target_ < 0) return {0, differed_ ? Compared::differs : Compared::no};
  struct stat made, old, named;
  // same requires the whole target matched, the path still naming the same file at the same size,
  // and same_form to hold. For example, a text equal to the first 90 of 100 bytes fails this test
  // and takes the copy below.
  if (matched_ == target_size_ && ::fstat(fd_, &made) == 0 && ::fstat(target_, &old) == 0 &&
      ::lstat(target_path_.c_str(), &named) == 0 && named.st_ino == old.st_ino &&
      named.st_dev == old.st_dev && old.st_size == target_size_ && same_form(made, named)) {
    ::close(target_);
    target_ = -1;
    compared_ = {};
    return {0, Compared::same};
  }
  return {copy_matched(), Compared::differs};
}

}  // namespace dkt
