// What a history's data folder holds, as its checks compare it: each month's live rows and
// totals, the fields the user sets on them, their ids and the possible duplicates each month
// lists; and whether the dashboard bundle and the unknown-vendor queue agree with the months.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace dkt::test::history {

struct Stored {
  std::map<std::string, std::multiset<std::string>> live;
  std::map<std::string, std::pair<int64_t, int64_t>> totals;
  std::map<std::string, std::vector<std::string>> categories;  // by row
  std::map<std::string, std::vector<std::string>> notes;       // by row
  std::map<std::string, std::multiset<std::string>> ids;       // by row
  // "date amount portals" of each issue, by month
  std::map<std::string, std::multiset<std::string>> reconciliation;
  std::set<std::string> queued_vendors;
};

Stored read_stored(const std::filesystem::path& data);

// What the bundle shows otherwise than the months hold.
std::vector<std::string> bundle_differences(const std::filesystem::path& data);

std::string list_of(const std::vector<std::string>& rows);

}  // namespace dkt::test::history
