#include "processing/threads/work_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dkt {

namespace {

class Pool {
 public:
  explicit Pool(size_t threads) {
    for (size_t t = 0; t < threads; ++t) {
      std::thread([this] { serve(); }).detach();
    }
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

// Never destroyed: its threads wait for tasks until the process ends.
Pool& pool() {
  static Pool* const instance = new Pool(work_threads() - 1);
  return *instance;
}

// One call's shared state; pool tasks hold it, so one that starts after the call ended finds
// it closed and leaves.
struct Job {
  std::mutex mutex;
  std::condition_variable changed;
  size_t count = 0;
  size_t window = 0;
  const std::function<void(size_t, size_t)>* work = nullptr;
  size_t next = 0;   // the next item to claim
  size_t taken = 0;  // items taken so far
  std::vector<char> done;
  std::vector<std::exception_ptr> errors;
  size_t workers = 1;  // worker numbers handed out, the caller's included
  size_t inside = 0;   // pool threads between joining and leaving
  bool closed = false;

  bool may_claim() const { return next < count && next < taken + window; }

  // Runs one claimed item with the lock released; the lock is held again on return.
  void run(std::unique_lock<std::mutex>& lock, size_t worker) {
    const size_t k = next++;
    lock.unlock();
    try {
      (*work)(worker, k);
    } catch (...) {
      errors[k] = std::current_exception();
    }
    lock.lock();
    done[k] = 1;
    changed.notify_all();
  }

  void help() {
    std::unique_lock lock(mutex);
    if (closed) return;
    const size_t worker = workers++;
    ++inside;
    for (;;) {
      changed.wait(lock, [&] { return closed || next >= count || may_claim(); });
      if (closed || next >= count) break;
      run(lock, worker);
    }
    --inside;
    changed.notify_all();
  }
};

}  // namespace

size_t work_threads() {
  static const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  return threads;
}

void ordered_work(size_t count, size_t window, const std::function<void(size_t, size_t)>& work,
                  const std::function<void(size_t)>& take) {
  auto job = std::make_shared<Job>();
  job->count = count;
  job->window = std::max<size_t>(window, 1);
  job->work = &work;
  job->done.assign(count, 0);
  job->errors.resize(count);
  const size_t helpers = std::min(work_threads() - 1, count > 0 ? count - 1 : 0);
  for (size_t h = 0; h < helpers; ++h) pool().post([job] { job->help(); });

  // Whatever ends the call, no pool thread may still be inside `work` afterwards.
  struct Close {
    Job& job;
    ~Close() {
      std::unique_lock lock(job.mutex);
      job.closed = true;
      job.changed.notify_all();
      job.changed.wait(lock, [&] { return job.inside == 0; });
    }
  } close{*job};

  std::unique_lock lock(job->mutex);
  for (size_t k = 0; k < count; ++k) {
    while (!job->done[k]) {
      if (job->may_claim()) {
        job->run(lock, 0);
      } else {
        job->changed.wait(lock);
      }
    }
    if (job->errors[k]) std::rethrow_exception(job->errors[k]);
    lock.unlock();
    take(k);
    lock.lock();
    job->taken = k + 1;
    job->changed.notify_all();
  }
}

}  // namespace dkt
