// The inside of FeedVersions::settle, shared by the files of its steps: what a stored feed row
// and a raw feed file tell (stored.cpp, raw_files.cpp), and the steps themselves: gathering the
// versions of each transaction (gather.cpp), giving contested ids (ids.cpp), choosing the live
// version and marking the others (live.cpp), handing the user's fields on, also from a pending
// form to its posted form (hand_on.cpp), and finding the posted row a pending SimpleFIN row
// became (posted.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "processing/feeds/versions.hpp"
#include "processing/records/dates.hpp"

namespace dkt {

namespace feed {

inline constexpr const char* kReplaced = kFeedReplaced;
inline constexpr const char* kRemoved = kFeedRemoved;

// The raw member that holds the provider's id of a portal's rows; null for other portals.
const char* provider_id_key(std::string_view portal);
// The provider's id first, so that what follows the portal tells two transactions apart. A
// SimpleFIN id goes with its account's labels, or with the account's id when the row has it.
std::string make_key(std::string_view portal, std::string_view provider,
                     std::string_view institution, std::string_view account,
                     std::string_view last4);
std::string account_key(std::string_view provider, std::string_view account_id);
// A string member of the row's raw record, "" when it has none.
std::string_view raw_text(const Transaction& t, const char* name);
// The key the row's labels give, as rows without an account id are known by.
std::string labels_key(const Transaction& t);
// The id of a row of the transaction `key` whose fields give `id`, when another one has it.
std::string own_id(std::string_view key, std::string_view id);
bool digits(std::string_view s);

inline uint64_t digest(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// A stored version of a feed transaction, as its month holds it.
struct StoredVersion {
  uint64_t digest;  // of the key
  std::string key;
  std::string month;
  std::string id;
  std::string file;
  std::string stamp;
  bool deleted = false;
  uint8_t out_as = 0;          // why the program set it out: none, kReplaced, kRemoved
  bool user_deleted = false;   // so marked
  std::string user_fields[4];  // value texts, empty when absent
  // None for other rows, so that the many stay small.
  std::unique_ptr<FeedVersions::SimplefinRow> simplefin;
  // The key of the pending form a posted Plaid row names; none for the many others.
  std::unique_ptr<std::string> replaces;
  bool plaid() const { return key.starts_with("plaid\n"); }
  const char* out() const { return out_as == 1 ? kReplaced : out_as == 2 ? kRemoved : nullptr; }
  bool labels_only() const { return simplefin && simplefin->account.empty(); }
  bool pending_in_account() const {
    return simplefin && simplefin->pending && !simplefin->account.empty();
  }
};

inline constexpr const char* kUserFields[] = {"deleted", "category", "subcategory", "notes"};

// The feed rows of every stored month, the months read on a few threads; the months that
// could not be read are named.
std::vector<StoredVersion> stored_versions(std::vector<std::string>& unreadable);

// A version's place in the history: by the stamp of its file, files without one by name and
// before every stamped one; within a sync first forms, changed forms, removals; then by file
// name, month (a sync writes one file of one name for each month) and place in its file.
struct Place {
  std::string_view stamp;
  std::string_view file;
  std::string_view month;
  int phase = 0;
  uint64_t seq = 0;

  std::string_view group() const { return stamp.empty() ? file : std::string_view(); }
  auto sync() const { return std::make_tuple(stamp, group()); }
  auto rank() const { return std::make_tuple(stamp, group(), phase, file, month, seq); }
};

enum Phase { kGone = -1, kFirstForm = 0, kChangedForm = 1, kRemoval = 2 };

// Where the rows of a raw feed file stand in it, read again when a stored version's place in
// its sync is in question.
class RawFileRows {
 public:
  // The phase and place of the stored version in raw/<month>/<file>: kGone when the file no
  // longer holds it, none when there is no such file.
  std::optional<std::pair<int, uint64_t>> place_of(const StoredVersion& s);

 private:
  struct Row {
    std::string key;
    std::string labels;
    std::string id;  // month, " ", id
    int phase;
    uint64_t seq;
  };
  using Rows = std::optional<std::vector<Row>>;

  static Rows read(const fs::path& path);

  std::unordered_map<std::string, Rows> files_;
};

struct ScannedRemovals {
  std::deque<std::string> names, stamps;  // where places point
  std::vector<std::pair<std::string, Place>> removals;
};

// The removal files of the raw folders that this run did not read: removals that earlier runs
// applied to what was stored then.
ScannedRemovals scan_removals(const std::vector<fs::path>& read);

// A SimpleFIN fetch, from the raw files its sync wrote: the window it asked for, the accounts
// it read and the transactions it listed.
struct Fetch {
  std::string stamp;
  std::string name;  // of its first file
  int64_t start = 0, end = 0;
  bool windowed = false;
  bool in_run = false;
  std::unordered_set<std::string> accounts;
  std::unordered_set<std::string> listed;  // account, "\n", transaction
  // The posted rows it listed, as the rows they give.
  std::vector<FeedVersions::SimplefinRow> posted;
};

// The SimpleFIN files of the raw folders stamped at or after `since`, as the fetches that
// wrote them, oldest first. A file that cannot be read tells nothing.
std::vector<Fetch> scan_fetches(std::string_view since);

// Whether a posted amount is one a careful user takes for the pending one's: the same, or a
// charge grown by a tip of up to 30 %.
bool posted_amount_fits(double pending, double posted);

}  // namespace feed

// One settlement, step by step: gather every version of each transaction, give the ids, order
// the versions, choose the live one of each transaction, mark the others, hand the user's
// fields on.
class FeedVersions::Settling {
 public:
  explicit Settling(const FeedVersions& run) : run_(run) {}

  FeedSettlement settle();

 private:
  using Place = feed::Place;
  using StoredVersion = feed::StoredVersion;
  using Fetch = feed::Fetch;

  // A sighting of a version, from this run or stored, or a removal.
  struct Sighting {
    uint64_t digest;
    const std::string* key;
    const std::string* month;
    const std::string* id;
    enum Kind : uint8_t { kRunRow, kStoredRow, kRunRemoval, kEarlierRemoval } kind;
    union {
      const RunVersion* run;
      const StoredVersion* stored;
      const Place* removal;
    };
    bool in_run() const { return kind == kRunRow || kind == kRunRemoval; }
    bool is_removal() const { return kind == kRunRemoval || kind == kEarlierRemoval; }
    auto rank() const { return std::tie(digest, *key, *month, *id); }
  };
  // A version of one transaction with its place in the history: a row, a removal, or the
  // silence of a fetch that no longer lists a pending row.
  struct Version {
    const std::string* month;
    const std::string* id;
    Place place;
    bool run = false;
    bool placed = true;  // false while a stored version's place in its sync is unknown
    const StoredVersion* stored = nullptr;
    const RunVersion* row = nullptr;  // as this run read it
    bool removal() const { return month->empty(); }
    bool is(const std::string& m, const std::string& i) const { return *month == m && *id == i; }
    bool newer_than(const Version& o) const {
      return std::tuple_cat(place.rank(), std::tie(*month, *id)) >
             std::tuple_cat(o.place.rank(), std::tie(*o.month, *o.id));
    }
  };
  static inline const std::string kNoText;

  Place place_of(const RunVersion& r) const {
    const File& f = run_.file(r.file);
    return Place{f.stamp, f.name, r.month, r.changed ? feed::kChangedForm : feed::kFirstForm,
                 r.seq};
  }
  const std::string& id_of(uint32_t i) const {
    if (!out_.ids.empty())
      if (auto it = out_.ids.find(i); it != out_.ids.end()) return it->second;
    return run_.run_[i].id;
  }
  const SimplefinRow* simplefin_row(const RunVersion* r) const {
    if (!r || run_.simplefin_.empty()) return nullptr;
    auto it = run_.simplefin_.find(static_cast<uint32_t>(r - run_.run_.data()));
    return it == run_.simplefin_.end() ? nullptr : &it->second;
  }

  // Gathering (gather.cpp).
  void gather();
  void order();
  size_t next_transaction(size_t begin) const;
  bool versions_of(size_t begin, size_t end);
  void place_stored_versions();
  // Ids (ids.cpp).
  std::unordered_set<std::string> contested_ids() const;
  void give_ids(const std::unordered_set<std::string>& contested);
  // The live version and the others (live.cpp).
  void settle_transaction(size_t begin, size_t end);
  bool may_fall_silent(const Sighting& s) const;
  const Fetch* silent_fetch(const Version& v) const;
  bool set_out_by_program(const Version& v) const;
  bool deleted_by_user(const Version& v) const;
  void mark_replaced(const Version& live, bool in_run, const char* removal_reason);
  void keep_out_or_revive(const Version& live);
  static bool listed_again(const Version& v);
  void keep_shared_records();
  // The user's fields (hand_on.cpp).
  const Version* handed_from(const Version* live) const;
  void hand_on(const Version& live);
  void hand_on_to_removed(const std::string& key, bool stored);
  // Posted forms that name their pending form (hand_on.cpp).
  void note_pending_form(const std::string& key);
  void note_posted_form(const std::string& key, const std::string* month, const std::string* id,
                        bool stored);
  void hand_on_to_posted_forms();
  // The one posted row a fetch that set a pending SimpleFIN row out lists for it (posted.cpp).
  void find_posted_form(const Fetch& silent, const Version& pending, const std::string& key);
  const SimplefinRow* posted_form_in(size_t fetch, const SimplefinRow& pending) const;

  const FeedVersions& run_;
  FeedSettlement out_;
  std::vector<StoredVersion> stored_;
  feed::ScannedRemovals scanned_;
  std::vector<Place> removal_places_;  // of this run's removals, then the scanned ones
  std::vector<Sighting> seen_;
  std::vector<Version> versions_;  // of the transaction being settled
  feed::RawFileRows raw_rows_;
  std::vector<Fetch> fetches_;
  // What the user set on a pending form that posted forms of this run name, by its key.
  struct Handed {
    Json fields;
    bool by_user = false;
  };
  std::unordered_map<std::string_view, std::optional<Handed>> pending_forms_;
  // Posted forms by their key: the key of the pending form each takes over from, null where
  // that is not one form.
  std::unordered_map<std::string_view, const std::string*> posted_forms_;
  std::deque<std::string> posted_keys_;  // of SimpleFIN posted forms, where those point
  // The live version of each transaction that may be a posted form, and whether any of its
  // versions was stored before this run.
  struct Live {
    const std::string* month = nullptr;
    const std::string* id = nullptr;
    bool stored = false;
  };
  std::unordered_map<std::string_view, Live> lives_;
  std::unordered_set<std::string> losers_;  // month and id
  std::vector<std::pair<const std::string*, const std::string*>> winners_;
};

}  // namespace dkt
