// Places numbered 0, 1, 2, ... found again by a 64-bit digest of their keys, in an open table
// of 4 bytes a slot: the keys and digests stay with the caller, who compares them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dkt {

class DigestTable {
 public:
  // The place whose key this is, by same(place), among those filed under `digest`.
  template <class Same>
  std::optional<size_t> find(uint64_t digest, Same same) const {
    if (table_.empty()) return std::nullopt;
    const size_t mask = table_.size() - 1;
    for (size_t at = digest & mask; table_[at]; at = (at + 1) & mask) {
      if (same(table_[at] - 1)) return table_[at] - 1;
    }
    return std::nullopt;
  }
  // Files the next place under `digest`; digest_of(place) gives the earlier places' digests
  // when the table grows.
  template <class DigestOf>
  void add(uint64_t digest, DigestOf digest_of) {
    if ((count_ + 1) * 4 > table_.size() * 3) {
      table_.assign(std::max<size_t>(64, table_.size() * 2), 0);
      for (size_t place = 0; place < count_; ++place) put(digest_of(place), place);
    }
    put(digest, count_++);
  }

 private:
  void put(uint64_t digest, size_t place) {
    const size_t mask = table_.size() - 1;
    size_t at = digest & mask;
    while (table_[at]) at = (at + 1) & mask;
    table_[at] = static_cast<uint32_t>(place + 1);
  }

  std::vector<uint32_t> table_;  // a place + 1, or 0 when free
  size_t count_ = 0;
};

}  // namespace dkt
