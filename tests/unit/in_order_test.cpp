/*
 * Checks two ordering helpers. `in_order` runs jobs 0 to n-1 on worker threads and passes each
 * job's future to a consumer callback in index order, whatever order the jobs finish in.
 * `PieceQueue` carries pieces from one writer thread to one reader in push order. It holds only a
 * few pieces before `push` waits, `close` ends the stream for the reader, and `abandon` lets the
 * writer finish when the reader stops early.
 */
#include "processing/threads/in_order.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dkt {
namespace {

TEST(InOrder, ResultsAndFailuresArriveInTheirOwnPlaceWithFewJobsAhead) {
  for (size_t threads : {1, 3, 8}) {
    const size_t n = 12;
    // `started` counts jobs begun and `taken` counts futures the consumer has handled. Their
    // difference when a job starts is how far work runs ahead of the consumer, and `most_ahead`
    // keeps the largest such gap.
    std::atomic<size_t> started{0}, taken{0}, most_ahead{0};
    std::vector<std::string> seen;
    in_order(
        n, threads,
        [&](size_t i) {
          const size_t ahead = ++started - taken;
          // Keeps the running maximum without a lock. On failure `compare_exchange_weak` reloads
          // `m`, and the loop ends once the stored peak is already at least `ahead`.
          for (size_t m = most_ahead; ahead > m && !most_ahead.compare_exchange_weak(m, ahead);) {
          }
          // Early jobs take longest, so later ones finish first.
          std::this_thread::sleep_for(std::chrono::milliseconds(n - i));
          // Jobs 3 and 8 throw, so their messages must show up in slots 3 and 8 of the expected
          // list.
          if (i % 5 == 3) throw std::runtime_error("job " + std::to_string(i));
          return std::to_string(i);
        },
        [&](size_t i, std::future<std::string>& done) {
          try {
            seen.push_back(done.get());
          } catch (const std::runtime_error& e) {
            seen.push_back(e.what());
          }
          // A callback for index i must arrive only after exactly i earlier ones have run.
          EXPECT_EQ(seen.size(), i + 1);
          ++taken;
        });
    const std::vector<std::string> expected = {"0", "1", "2",     "job 3", "4",  "5",
                                               "6", "7", "job 8", "9",     "10", "11"};
    EXPECT_EQ(seen, expected) << threads;
    // The peak gap is bounded by the thread count, so the helper does not start every job at once.
    EXPECT_LE(most_ahead.load(), threads) << threads;
  }
}

TEST(PieceQueue, HandsPiecesOnInOrderAndLetsAnAbandonedWriterFinish) {
  PieceQueue queue;
  std::atomic<size_t> pushed{0};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      queue.push(std::to_string(i));
      ++pushed;
    }
    queue.close();
  });
  std::vector<std::string> got;
  for (auto piece = queue.pop(); piece; piece = queue.pop()) {
    EXPECT_LE(pushed.load(), got.size() + 5);  // the writer waits once a few are queued
    got.push_back(*piece);
  }
  writer.join();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));

  // A reader that stops must not leave the writer waiting on a full queue.
  PieceQueue dropped;
  std::thread stuck([&] {
    for (int i = 0; i < 50; ++i) dropped.push("piece");
    dropped.close();
  });
  EXPECT_EQ(dropped.pop(), "piece");
  // Without `abandon`, the writer would block forever on its remaining pushes and `join` would
  // hang. Afterwards `pop` reports the end instead of the leftover pieces.
  dropped.abandon();
  stuck.join();
  EXPECT_EQ(dropped.pop(), std::nullopt);
}

}  // namespace
}  // namespace dkt
