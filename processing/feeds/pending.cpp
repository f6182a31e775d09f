#include "processing/feeds/pending.hpp"

#include <map>
#include <system_error>

#include "processing/feeds/versions.hpp"
#include "processing/json/parse.hpp"
#include "processing/storage/json_files.hpp"

namespace dkt {

namespace {

std::string text_of(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

bool month_name(const std::string& stem) {
  if (stem.size() != 7 || stem[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6})
    if (stem[i] < '0' || stem[i] > '9') return false;
  return true;
}

bool is_true(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && *it == true;
}

// The stored rows of one transaction, and the oldest dates of its pending rows that count and
// of those the program set out as replaced ("" for none).
struct TransactionRows {
  size_t rows = 0;
  std::string counting, set_out;
};

void keep_oldest(std::string& oldest, const std::string& date) {
  if (oldest.empty() || date < oldest) oldest = date;
}

// Adds the SimpleFIN rows of one stored month to `seen`, by transaction.
void read_month(const std::filesystem::path& file, std::string_view since,
                std::map<std::string, TransactionRows>& seen) {
  auto mapped = map_json_text(file);
  const std::string_view text = mapped->text();
  if (text.find("simplefin_transaction_id") == std::string_view::npos) return;
  const auto parsed = parse_json_deferring(text, "transactions", {"portal"});
  for (size_t i = 0; i < parsed.items.size(); ++i) {
    if (parsed.fields[i].find("simplefin") == std::string_view::npos) continue;
    const auto row = parse_json_members(parsed.items[i], {"portal", "date", "deleted", "raw"});
    if (text_of(row, "portal") != "simplefin") continue;
    const auto& raw = row["raw"];
    const std::string id = text_of(raw, "simplefin_transaction_id");
    // Without its account's id (an earlier build's row) no fetch tells it gone.
    const std::string account = text_of(raw, "simplefin_account_id");
    if (id.empty() || account.empty()) continue;
    TransactionRows& t = seen[account + "\n" + id];
    ++t.rows;
    const std::string date = text_of(row, "date");
    if (!is_true(raw, "pending") || date < since) continue;
    const std::string out = text_of(raw, kFeedOut);
    // The user's deletion is still asked about, so that the raw files tell whether the bank
    // dropped the charge, as any other way of processing them must know.
    if (!is_true(row, "deleted") || (out.empty() && is_true(raw, kUserDeleted))) {
      keep_oldest(t.counting, date);
    } else if (out == kFeedReplaced) {
      keep_oldest(t.set_out, date);
    }
  }
}

}  // namespace

std::optional<std::string> oldest_open_pending_date(const std::filesystem::path& processed,
                                                    std::string_view since) {
  const std::string first_month(since.substr(0, 7));
  std::map<std::string, TransactionRows> seen;
  std::error_code ec;
  for (std::filesystem::directory_iterator e(processed, ec), end; !ec && e != end;
       e.increment(ec)) {
    const std::string stem = e->path().stem().string();
    if (e->path().extension() != ".json" || !month_name(stem) || stem < first_month) continue;
    try {
      read_month(e->path(), since, seen);
    } catch (const std::exception&) {
      continue;
    }
  }
  std::string oldest;
  for (const auto& [key, t] : seen) {
    if (!t.counting.empty()) keep_oldest(oldest, t.counting);
    // Beside another row of its transaction, a row set out was replaced by a newer version.
    if (!t.set_out.empty() && t.rows == 1) keep_oldest(oldest, t.set_out);
  }
  if (oldest.empty()) return std::nullopt;
  return oldest;
}

}  // namespace dkt
