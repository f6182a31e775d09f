// Bank-feed transactions seen again in a changed form. A feed names each transaction by its
// own id (raw "plaid_transaction_id" / "simplefin_transaction_id"); rows that share a portal
// and that id are versions of one transaction, and only the newest counts: the one from the
// raw file whose name carries the latest time stamp, later in its file when stamps agree.
// The others stay in their months marked deleted and out of reconciliation, and the newest
// takes over what the user set on the version it replaces.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processing/transaction.hpp"

namespace dkt {

// Rows of the bank feeds' portals.
bool feed_portal(std::string_view portal);
// "<portal>\n<provider id>" for a feed row that carries its provider's id, "" otherwise.
std::string feed_key(std::string_view portal, const Json& raw);
// The "YYYY-MM-DDTHHMMSS" a raw feed file's name ends with, "" when it has none; a second
// file of that second, named "<stamp>-<n>", gives "<stamp>-<n in six digits>", so the texts
// sort in the order the files were written.
std::string raw_file_stamp(std::string_view file_name);

// What a month must change for its feed rows to agree with their newest versions.
struct FeedChanges {
  // Versions some newer one replaces: marked deleted, left out of reconciliation.
  std::unordered_set<std::string> superseded;
  // Newest versions and the user fields they take over from the version they replace.
  std::unordered_map<std::string, Json> take_over;
  // Whether the stored month reads otherwise than it should.
  bool stale = false;
};

class FeedVersions {
 public:
  // A row of this run, routed to `month`, the `seq`-th row of its file.
  void note_row(const Transaction& t, const std::string& month, uint64_t seq);
  bool empty() const { return run_.empty(); }

  // Reads the feed rows of every stored month and settles each transaction this run saw, and
  // tells which stored versions of the others are already superseded. Keyed by month.
  std::map<std::string, FeedChanges> settle() const;

 private:
  struct Order {
    std::string_view stamp;  // into `stamps_`, or the stored version's own
    // A stored version deleted or gone from its file, a row of this run, a stored live version.
    int tier = 0;
    uint64_t seq = 0;
    auto operator<=>(const Order&) const = default;
  };
  struct RunVersion {
    uint64_t digest;  // of the key
    std::string key;
    std::string month;
    std::string id;
    Order order;
  };
  std::vector<RunVersion> run_;
  std::deque<std::string> stamps_;         // of the files below, where orders point
  std::unordered_set<std::string> files_;  // that gave rows of feeds to this run
  std::string last_file_;
};

}  // namespace dkt
