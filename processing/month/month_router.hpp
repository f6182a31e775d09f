// Routing of a run's rows to the months of their dates, one row per transaction and id within
// a month, as they come from the loaders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "processing/feeds/versions.hpp"
#include "processing/month/month_records.hpp"
#include "processing/month/name_accounts.hpp"
#include "processing/records/row_store.hpp"
#include "processing/records/transaction.hpp"
#include "processing/threads/digest_table.hpp"

namespace dkt {

// Rows go to the month of their own date as they arrive, one row per id within a month: the
// last row with that id, at the place of the first. Rows of two bank-feed transactions are two
// rows whatever their ids, and a file's rows that share an id are each a transaction: the
// first keeps the id, the n-th gets one of its own. Rows without a usable date are counted.
class MonthRouter {
 public:
  MonthRouter(RowStore& store, FeedVersions& versions) : store_(store), versions_(versions) {}

  // The rows that follow come from the `file`-th file read.
  void start_file(uint32_t file) { file_ = file; }

  // The `seq`-th row of its file.
  void add(Transaction&& t, uint64_t seq);

  // The routed months in order, the feed rows that another transaction's row holds the id of
  // under ids of their own; the router is empty afterwards.
  std::map<std::string, MonthRecords> take_months(
      const std::unordered_map<uint32_t, std::string>& own_ids);

  // What two downloads of one statement share of each row of `file` (name_accounts.hpp).
  std::vector<std::string> keys_of(uint32_t file) const;

  // Once every file is read: the rows of `file` go under the move's account, each with the id
  // it would have had there, as if routed so, but for those held elsewhere (name_accounts.hpp).
  void move_file(uint32_t file, const NameMove& move);

  size_t malformed_count() const { return malformed_count_; }
  const std::vector<std::pair<std::string, std::string>>& malformed_sample() const {
    return malformed_sample_;
  }

 private:
  // A month's rows with their places by id digest; ids are compared whole only when digests
  // agree. Each row's feed version number and file go beside it.
  struct Month {
    MonthRecords records;
    std::vector<uint32_t> versions;
    std::vector<uint32_t> files;
    DigestTable places;

    // Tells in `shared` when a row of another feed transaction has the id.
    std::optional<size_t> find(uint64_t digest, const std::string& id, uint32_t version,
                               const FeedVersions& feeds, bool* shared) const {
      return places.find(digest, [&](size_t k) {
        if (records[k].row().id_digest() != digest || records[k].row().text(PackedRow::kId) != id)
          return false;
        const uint32_t other = versions[k];
        if (version == FeedVersions::kNone || other == FeedVersions::kNone ||
            feeds.same_transaction(version, other))
          return true;
        *shared = true;
        return false;
      });
    }
    void add(uint64_t digest, MonthRecord&& r, uint32_t version, uint32_t file) {
      records.push_back(std::move(r));
      versions.push_back(version);
      files.push_back(file);
      places.add(digest, [this](size_t k) { return records[k].row().id_digest(); });
    }
  };

  RowStore& store_;
  FeedVersions& versions_;
  std::map<std::string, Month> by_month_;
  uint32_t file_ = 0;
  std::vector<std::pair<std::string, std::string>> malformed_sample_;
  size_t malformed_count_ = 0;
};

}  // namespace dkt
