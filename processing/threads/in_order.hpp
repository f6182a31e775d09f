// Jobs run on a few threads of their own while the caller takes their results one by one in
// their original order, so what the caller prints, keeps and writes stays in that order; and
// the queue by which a job hands its text on in pieces as it makes it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace dkt {

// Texts handed from one thread to another in order, at most a few waiting at a time.
class PieceQueue {
 public:
  // Waits while the queue is full; once the reader has abandoned it, pieces are dropped.
  void push(std::string_view piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || pieces_.size() < kCapacity; });
    if (abandoned_) return;
    pieces_.emplace_back(piece);
    changed_.notify_all();
  }
  // No more pieces.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // The next piece, waiting for it; none once the queue is closed and empty.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !pieces_.empty(); });
    if (pieces_.empty()) return std::nullopt;
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    changed_.notify_all();
    return piece;
  }
  // The reader reads no more.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    pieces_.clear();
    changed_.notify_all();
  }

 private:
  static constexpr size_t kCapacity = 4;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Threads for jobs that each read or write a month: a few, so that the months waiting for
// their turn stay few too. Beside the loaders' workers, a fourth gained no time and held
// about 5 MB more.
inline size_t job_threads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 3);
}

// Runs job(i) for every i below n on `threads` threads (on the calling thread where none can
// be started), none more than `threads` ahead of the caller, and calls take(i, future) for
// each i in order on the calling thread; the future's get() gives the job's result or
// rethrows what it threw. The threads stay the same for every job, so the memory a job frees
// serves the next one.
template <class Job, class Take>
void in_order(size_t n, size_t threads, Job job, Take take) {
  using Result = decltype(job(size_t{0}));
  std::vector<std::promise<Result>> results(n);
  std::mutex mutex;
  std::condition_variable turn;
  size_t next = 0, taken = 0;
  bool stop = false;
  threads = std::clamp<size_t>(threads, 1, std::max<size_t>(n, 1));
  auto work = [&] {
    while (true) {
      size_t i;
      {
        std::unique_lock lock(mutex);
        turn.wait(lock, [&] { return stop || next >= n || next < taken + threads; });
        if (stop || next >= n) return;
        i = next++;
      }
      try {
        results[i].set_value(job(i));
      } catch (...) {
        results[i].set_exception(std::current_exception());
      }
    }
  };
  std::vector<std::thread> pool;
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    turn.notify_all();
    for (auto& t : pool) t.join();
  };
  for (size_t t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; with none, the caller runs each job itself
    }
  }
  try {
    for (size_t i = 0; i < n; ++i) {
      if (pool.empty()) {
        try {
          results[i].set_value(job(i));
        } catch (...) {
          results[i].set_exception(std::current_exception());
        }
      }
      std::future<Result> done = results[i].get_future();
      take(i, done);
      {
        std::lock_guard lock(mutex);
        taken = i + 1;
      }
      turn.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace dkt
