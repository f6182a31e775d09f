#include <algorithm>

#include "processing/feeds/settling.hpp"
#include "processing/threads/digest_table.hpp"

namespace dkt {

using namespace feed;

// The ids that rows of more than one transaction have: rows of this run, or a row of this
// run and a stored one.
std::unordered_set<std::string> FeedVersions::Settling::contested_ids() const {
  std::unordered_set<std::string> contested = run_.shared_ids_;
  if (stored_.empty()) return contested;
  const auto& rows = run_.run_;
  std::vector<uint64_t> digests;
  digests.reserve(rows.size());
  DigestTable places;
  for (const auto& r : rows) {
    digests.push_back(digest(r.id));
    places.add(digests.back(), [&digests](size_t k) { return digests[k]; });
  }
  for (const auto& s : stored_) {
    const uint64_t d = digest(s.id);
    auto k = places.find(d, [&](size_t k) { return digests[k] == d && rows[k].id == s.id; });
    if (k && (rows[*k].month != s.month || rows[*k].key != s.key)) contested.insert(s.id);
  }
  return contested;
}

// Ids that the rows of more than one transaction claim. A stored row keeps its id; among
// rows of this run, the first in the history does; the others get ids of their own.
void FeedVersions::Settling::give_ids(const std::unordered_set<std::string>& contested) {
  if (contested.empty()) return;
  struct Claim {
    uint64_t digest;  // of the id
    const std::string* id;
    const std::string* month;
    const std::string* key;
    uint32_t run;  // kNone for a stored row
    auto rank() const { return std::tie(digest, *id, *month); }
  };
  const auto& rows = run_.run_;
  std::vector<Claim> claims;
  for (uint32_t i = 0; i < rows.size(); ++i)
    if (contested.contains(rows[i].id))
      claims.push_back({digest(rows[i].id), &rows[i].id, &rows[i].month, &rows[i].key, i});
  for (const auto& s : stored_)
    if (contested.contains(s.id)) claims.push_back({digest(s.id), &s.id, &s.month, &s.key, kNone});
  std::sort(claims.begin(), claims.end(),
            [](const Claim& a, const Claim& b) { return a.rank() < b.rank(); });
  for (size_t begin = 0, end; begin < claims.size(); begin = end) {
    end = begin + 1;
    bool one_key = true;
    while (end < claims.size() && claims[end].rank() == claims[begin].rank()) {
      one_key = one_key && *claims[end].key == *claims[begin].key;
      ++end;
    }
    if (one_key) continue;
    std::vector<const std::string*> holders;  // stored
    const Claim* first = nullptr;
    for (size_t i = begin; i < end; ++i) {
      const Claim& c = claims[i];
      if (c.run == kNone) {
        holders.push_back(c.key);
      } else if (!first || place_of(rows[c.run]).rank() < place_of(rows[first->run]).rank()) {
        first = &c;
      }
    }
    for (size_t i = begin; i < end; ++i) {
      const Claim& c = claims[i];
      if (c.run == kNone) continue;
      const bool holds = holders.empty()
                             ? *c.key == *first->key
                             : std::any_of(holders.begin(), holders.end(),
                                           [&c](const std::string* k) { return *k == *c.key; });
      if (!holds) {
        const SimplefinRow* row = simplefin_row(&rows[c.run]);
        out_.ids[c.run] = own_id(row ? row->labels : *c.key, *c.id);
      }
    }
  }
}

}  // namespace dkt
