// A few threads made once per process for work split into numbered items, with the results
// taken in order on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace dkt {

// How many threads may work on one call of ordered_work, the caller included.
size_t work_threads();

// Runs work(worker, k) for every k in [0, count) on the calling thread and pool threads, and
// take(k) on the calling thread for each k in order as soon as work(k) is done. `worker`
// numbers the thread (0 is the caller, each below work_threads()), for state kept per thread.
// At most `window` items are worked on or waiting ahead of the one to take next. When work(k)
// or take(k) throws, no later take runs, and the error propagates once no thread is inside
// work any more. The caller works too, so a pool busy with other calls never stalls it.
void ordered_work(size_t count, size_t window, const std::function<void(size_t, size_t)>& work,
                  const std::function<void(size_t)>& take);

}  // namespace dkt
