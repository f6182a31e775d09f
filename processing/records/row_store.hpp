// Where a run keeps the packed texts of its rows until their months are written: in memory up
// to a budget, past it in an unlinked temporary file, so a statement of millions of rows holds
// little more than a handle per row. Also the run's pool of repeated short texts (categories,
// vendor keys), shared by every row that names them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace dkt {

// What a user may change of a row, shared by every row with the same three.
struct UserTexts {
  std::string category;
  std::string subcategory;
  std::string notes;
  auto operator<=>(const UserTexts&) const = default;
};

class RowStore {
 public:
  static constexpr size_t kDefaultBudget = size_t{64} << 20;

  explicit RowStore(size_t budget = kDefaultBudget);
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;
  ~RowStore();

  // Keeps the bytes and gives where they are; the file is made the first time the budget is
  // passed, and unlinked as soon as it is open. When no file can be made or written, the bytes
  // stay in memory. Not to be called while others read.
  uint64_t add(std::string_view bytes);
  // The bytes add() kept at `at`. A view of the memory part, or of this thread's window onto
  // the file, valid until this thread's next get() on any store.
  std::string_view get(uint64_t at, size_t size) const;
  // Bytes that went to the file.
  uint64_t spilled() const { return file_size_ + pending_.size(); }

  // The one copy of a text shared by every row; safe from any thread.
  const std::string* intern(std::string_view text);
  const UserTexts* intern(UserTexts texts);

 private:
  std::string_view read_file(uint64_t at, size_t size) const;
  void flush();

  const size_t budget_;
  const uint64_t serial_;  // tells the windows of stores apart
  std::vector<std::string> blocks_;
  std::vector<uint64_t> starts_;  // of each block
  uint64_t in_memory_ = 0;
  int fd_ = -1;
  bool spill_failed_ = false;
  uint64_t file_size_ = 0;  // bytes written to the file
  std::string pending_;     // bytes bound for the file, written a piece at a time
  std::mutex pool_mutex_;
  std::unordered_set<std::string> pool_;
  std::set<UserTexts> user_pool_;
};

}  // namespace dkt
