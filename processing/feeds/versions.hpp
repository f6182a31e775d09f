// Bank-feed transactions seen again in a changed form, or removed. A feed names each
// transaction by its own id (raw "plaid_transaction_id"; a SimpleFIN id names one only within
// its account, raw "simplefin_account_id", or for rows stored without it the account's labels);
// rows that share that name are versions of one transaction, and only the newest counts: the
// one from the raw file whose name carries the latest time stamp (files without one are older,
// in name order), within one sync a changed form after the first forms and a removal after
// both. A pending SimpleFIN row that a later fetch of its account leaves out, though the
// fetch's window covers its day and the week before it, is replaced at that fetch; a posted one
// never is. The others
// stay in their months marked deleted, with the reason in raw "feed_out", and out of
// reconciliation. The newest takes over what the user set on the version that was live before
// it (of the stored ones, the newest the program had not set out), never a deletion the
// program made, and so does a form that a removal of the run that read it sets out; a version
// the program had set out is live again once a run reads it newer than what set it out. A deletion
// the user made is marked in raw "user_deleted" and stays the user's through every later form, also
// one equal to a stored one, and through the program setting the version out and letting it in
// again. A deleted row with neither mark was stored by an earlier build, which did not mark the
// user's deletions: it counts as the program's when a removal or a stored version of a later sync
// replaced it, else as the user's. Two transactions whose fields give one id keep a row each: the
// one that claimed the id first keeps it, the other gets an id of its own made with its feed's name
// for it. A posted Plaid row that names its pending form (raw "plaid_pending_transaction_id") is a
// newer version of that form's transaction too: it sets the pending form out, and on its first
// arrival, also one removed in the same sync, takes over what the user set on it, in whatever
// month either lies. SimpleFIN names no such link: where the fetch that sets a pending row out
// lists one new posted row of its account and vendor that a careful user would take for it (the
// same amount or up to 30 % more, as a tip gives, dated at most a week either side), that row
// takes over the user's edits on first arrival; with none, or more than one either way, nothing
// is handed on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"

namespace dkt {

// The member of a feed row's raw record that says why the program set the row out: "replaced"
// or "removed".
inline constexpr const char* kFeedOut = "feed_out";
inline constexpr const char* kFeedReplaced = "replaced";
inline constexpr const char* kFeedRemoved = "removed";
// The member of a feed row's raw record, true, that says the user deleted the row; it follows
// kFeedOut when the row has both.
inline constexpr const char* kUserDeleted = "user_deleted";

// Rows of the bank feeds' portals.
bool feed_portal(std::string_view portal);
// The feed's name for the transaction a row is a version of, "" when the row carries none.
std::string feed_key(const Transaction& t);

// What a month must change for its feed rows to agree with their newest versions.
struct FeedChanges {
  // Versions some newer one (or a removal) replaces, left out of reconciliation, with the
  // reason they are marked deleted by; null for one that stays as it is stored.
  std::unordered_map<std::string, const char*> superseded;
  // Newest versions the program had set out: live again.
  std::unordered_set<std::string> revived;
  // Newest versions, and forms removed in the run that read them, and the user fields they
  // take over from the version they replace.
  std::unordered_map<std::string, Json> take_over;
  // Versions whose deletion is the user's, to be marked so: read again, set out, or taking a
  // deletion over.
  std::unordered_set<std::string> deleted_by_user;
  // Whether the stored month reads otherwise than it should.
  bool stale = false;
};

struct FeedSettlement {
  std::map<std::string, FeedChanges> months;
  // Noted rows, by number, whose fields give the id of another transaction: their own ids.
  std::unordered_map<uint32_t, std::string> ids;
  // Stored months whose feed rows could not be read.
  std::vector<std::string> unreadable;
};

class FeedVersions {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // What a SimpleFIN row tells beyond its key: the key its account's labels give, the
  // account's id (empty for a row stored without it), the transaction's, its day, whether it
  // was pending, its amount and vendor.
  struct SimplefinRow {
    std::string labels;
    std::string account;
    std::string transaction;
    std::string date;
    bool pending = false;
    double amount = 0;
    std::string vendor;  // its vendor key
  };

  // A row of this run, routed to `month`, the `seq`-th row of the `file`-th file read. Answers
  // the row's number, or kNone for a row no feed names.
  uint32_t note_row(const Transaction& t, const std::string& month, uint32_t file, uint64_t seq);
  // The Plaid ids a removal file of this run lists, the `file`-th file read.
  void note_removal(const fs::path& path, const std::vector<std::string>& ids, uint32_t file);
  // A SimpleFIN file this run read, the `file`-th: the fetch that wrote it may have left out a
  // pending row stored in any month, whether or not the file gave rows.
  void note_fetch(const fs::path& path, uint32_t file);
  // Rows of two transactions of this run have this id.
  void note_shared_id(const std::string& id) { shared_ids_.insert(id); }
  bool empty() const { return run_.empty() && removals_.empty() && !fetched_; }
  // Whether two noted rows are versions of one transaction.
  bool same_transaction(uint32_t a, uint32_t b) const {
    return run_[a].digest == run_[b].digest && run_[a].key == run_[b].key;
  }

  // Reads the feed rows of every stored month and the removal files of the raw folders, and
  // settles each transaction this run saw: its rows' ids, its live version, the months that
  // must change. Also tells which stored versions of the others are already superseded.
  FeedSettlement settle() const;

 private:
  struct File {
    std::string name;
    std::string stamp;
  };
  struct RunVersion {
    uint64_t digest;  // of the key
    std::string key;
    std::string month;
    std::string id;  // as its fields give it
    uint32_t file;
    bool changed;
    uint64_t seq;
  };
  struct Removal {
    std::string key;
    uint32_t file;
    uint64_t seq;
  };
  class Settling;  // the steps of one settlement (settling.hpp)
  const File& file(uint32_t k) const { return files_[k]; }
  void name_file(const fs::path& path, uint32_t file);

  std::vector<RunVersion> run_;
  std::vector<Removal> removals_;
  std::vector<File> files_;  // by number, of the files that gave feed rows or removals
  std::vector<fs::path> removal_paths_;
  std::unordered_map<uint32_t, SimplefinRow> simplefin_;  // by row number
  // By row number: the key of the pending form a posted Plaid row names.
  std::unordered_map<uint32_t, std::string> pending_of_;
  bool plaid_ = false;    // whether any Plaid row or removal came
  bool fetched_ = false;  // whether any SimpleFIN file was read
  std::unordered_set<std::string> shared_ids_;
};

}  // namespace dkt
