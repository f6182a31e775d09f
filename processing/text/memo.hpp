// Answers of a pure text function remembered by their text, for the descriptions that
// statements repeat; the memo starts over when it holds 65,536 of them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace dkt::text {

template <typename Value>
class Memo {
 public:
  template <typename Fn>
  const Value& get(std::string_view key, Fn compute) {
    if (auto it = map_.find(std::string(key)); it != map_.end()) return it->second;
    if (map_.size() >= 65536) map_.clear();
    return map_.emplace(std::string(key), compute(key)).first->second;
  }

 private:
  std::unordered_map<std::string, Value> map_;
};

}  // namespace dkt::text
