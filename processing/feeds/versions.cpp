/*
 * Builds the keys that name feed transactions and records what a run read for FeedVersions.
 * note_row keys each row, names its file, and keeps by row number the extra facts settlement
 * needs: the pending form a posted Plaid row names, and a SimpleFIN row's account, day, amount and
 * vendor. note_removal and note_fetch record removal and fetch files. settle hands all of this to
 * a Settling whose steps run in a fixed order.
 */
#include "processing/feeds/versions.hpp"

#include <algorithm>

#include "processing/feeds/settling.hpp"
#include "processing/loaders/aggregator_files.hpp"

namespace dkt {

namespace feed {

const char* provider_id_key(std::string_view portal) {
  if (portal == "plaid") return "plaid_transaction_id";
  if (portal == "simplefin") return "simplefin_transaction_id";
  return nullptr;
}

// Parts are joined by newlines. make_key("simplefin", "t1", "Bank", "Checking", "1234") gives
// "simplefin\nt1\nBank\nChecking\n1234", while make_key("plaid", "t1", …) gives "plaid\nt1" and
// ignores the labels.
std::string make_key(std::string_view portal, std::string_view provider,
                     std::string_view institution, std::string_view account,
                     std::string_view last4) {
  std::string key;
  key.append(portal).append("\n").append(provider);
  if (portal == "simplefin")
    key.append("\n").append(institution).append("\n").append(account).append("\n").append(last4);
  return key;
}
// Gives "simplefin\n" followed by the transaction id, a newline and the account id.
std::string account_key(std::string_view provider, std::string_view account_id) {
  std::string key("simplefin\n");
  key.append(provider).append("\n").append(account_id);
  return key;
}

// Gives an empty view when raw is not an object or the member is missing or not a string.
// Otherwise the view points into t.raw and lasts only as long as t does.
std::string_view raw_text(const Transaction& t, const char* name) {
  if (!t.raw.is_object()) return {};
  auto it = t.raw.find(name);
  if (it == t.raw.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::string labels_key(const Transaction& t) {
  const char* id_key = provider_id_key(t.portal);
  if (!id_key) return "";
  const std::string_view provider = raw_text(t, id_key);
  if (provider.empty()) return "";
  return make_key(t.portal, provider, t.institution_name, t.account, t.account_last4);
}

std::string own_id(std::string_view key, std::string_view id) {
  const size_t cut = key.find('\n');
  return Transaction::derived_id(key.substr(0, cut), id, key.substr(cut + 1));
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace feed

using namespace feed;

bool feed_portal(std::string_view portal) {
  return provider_id_key(portal) != nullptr;
}

// A SimpleFIN row with both its account and transaction ids is keyed by account. Every other row
// falls back to its labels key, which is empty for other portals or a missing provider id.
std::string feed_key(const Transaction& t) {
  if (t.portal == "simplefin") {
    const std::string_view account = raw_text(t, "simplefin_account_id");
    const std::string_view provider = raw_text(t, "simplefin_transaction_id");
    if (!account.empty() && !provider.empty()) return account_key(provider, account);
  }
  return labels_key(t);
}

uint32_t FeedVersions::note_row(const Transaction& t, const std::string& month, uint32_t file,
                                uint64_t seq) {
  std::string key = feed_key(t);
  if (key.empty()) return kNone;
  // Files can be noted in any order, so the table grows to hold the index. The first row of a file
  // gives the file its name.
  if (files_.size() <= file) files_.resize(file + 1);
  if (files_[file].name.empty()) {
    files_[file].name = t.source_file;
    files_[file].stamp = raw_file_stamp(t.source_file);
  }
  if (t.portal == "plaid") {
    plaid_ = true;
    const std::string_view pending = raw_text(t, kPlaidPendingId);
    // pending_of_ is recorded only when the pending id is present and differs from the row's own
    // id.
    if (!pending.empty() && pending != raw_text(t, "plaid_transaction_id"))
      pending_of_[static_cast<uint32_t>(run_.size())] = make_key("plaid", pending, "", "", "");
  }
  const uint64_t d = digest(key);
  const auto number = static_cast<uint32_t>(run_.size());
  if (t.portal == "simplefin") {
    const std::string_view account = raw_text(t, "simplefin_account_id");
    // A SimpleFIN row without an account id gets no simplefin_ entry, so simplefin_row later gives
    // null for it.
    if (!account.empty()) {
      const auto pending = t.raw.find("pending");
      simplefin_[number] = {labels_key(t),
                            std::string(account),
                            std::string(raw_text(t, "simplefin_transaction_id")),
                            t.date,
                            pending != t.raw.end() && *pending == true,
                            t.amount,
                            t.vendor_key};
    }
  }
  run_.push_back({d, std::move(key), month, t.id, file, t.changed_form, seq});
  return number;
}

void FeedVersions::name_file(const fs::path& path, uint32_t file) {
  if (files_.size() <= file) files_.resize(file + 1);
  files_[file].name = path.filename().string();
  files_[file].stamp = raw_file_stamp(files_[file].name);
}

void FeedVersions::note_removal(const fs::path& path, const std::vector<std::string>& ids,
                                uint32_t file) {
  name_file(path, file);
  removal_paths_.push_back(path);
  plaid_ = true;
  for (size_t k = 0; k < ids.size(); ++k)
    removals_.push_back({make_key("plaid", ids[k], "", "", ""), file, k});
}

void FeedVersions::note_fetch(const fs::path& path, uint32_t file) {
  name_file(path, file);
  fetched_ = true;
}

FeedSettlement FeedVersions::Settling::settle() {
  gather();
  give_ids(contested_ids());
  order();
  // Each pass settles the range [begin, end) of seen_ that next_transaction marks as one
  // transaction.
  for (size_t begin = 0, end; begin < seen_.size(); begin = end) {
    end = next_transaction(begin);
    settle_transaction(begin, end);
  }
  // Handing edits to posted forms runs only after every transaction is settled.
  hand_on_to_posted_forms();
  keep_shared_records();
  // out_ is moved out, so a Settling settles once.
  return std::move(out_);
}

FeedSettlement FeedVersions::settle() const {
  // Each call builds a fresh Settling that only reads this FeedVersions.
  return Settling(*this).settle();
}

}  // namespace dkt
