#include "support/history_folder.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/bank_history.hpp"
#include "support/temp_dir.hpp"

namespace dkt::test::history {

namespace fs = std::filesystem;
using nlohmann::json;

Stored read_stored(const fs::path& data) {
  Stored s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "processed", ec)) {
    if (e.path().extension() != ".json") continue;
    const json doc = json::parse(read_file(e.path()));
    const std::string month = e.path().stem().string();
    // Creates the month's entry even when every row is deleted, so an emptied month shows as an
    // empty set rather than being absent.
    s.live[month];
    for (const auto& t : doc["transactions"]) {
      // A row without a deleted field counts as live.
      if (t.value("deleted", false)) continue;
      const std::string key = row_key(t);
      s.live[month].insert(key);
      s.categories[key].push_back(t.value("category", "") + " / " + t.value("subcategory", ""));
      s.notes[key].push_back(t.value("notes", ""));
      s.ids[key].insert(t.value("id", ""));
    }
    // Totals are compared in whole cents, and llround keeps binary error from shifting a cent:
    // 19.99 * 100 = 1998.999… becomes 1999.
    s.totals[month] = {std::llround(doc["summary"]["income_total"].get<double>() * 100),
                       std::llround(doc["summary"]["expense_total"].get<double>() * 100)};
    for (const auto& issue : doc.value("reconciliation", json::array())) {
      std::string portals;
      for (const auto& p : issue["portals"])
        portals += (portals.empty() ? "" : ",") + p.get<std::string>();
      const int64_t cents = std::llround(issue["amount"].get<double>() * 100);
      s.reconciliation[month].insert(issue["date"].get<std::string>() + " " + cents_text(cents) +
                                     " " + portals);
    }
  }
  if (fs::exists(data / "unknown_vendors_queue.json"))
    for (const auto& v : json::parse(read_file(data / "unknown_vendors_queue.json"))["vendors"])
      s.queued_vendors.insert(v.get<std::string>());
  return s;
}

std::vector<std::string> bundle_differences(const fs::path& data) {
  std::vector<std::string> out;
  // Parsing without exceptions turns malformed JSON into a discarded value, which fails is_object
  // and is reported instead of thrown.
  const json bundle = json::parse(read_file(data / "dashboard_data.json"), nullptr, false);
  if (!bundle.is_object()) return {"the bundle is no JSON object"};
  std::map<std::string, json> shown;
  for (const auto& m : bundle["months"]) shown[m.value("month", "?")] = m;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "processed", ec)) {
    if (e.path().extension() != ".json") continue;
    const std::string month = e.path().stem().string();
    auto it = shown.find(month);
    if (it == shown.end()) {
      out.push_back("the bundle lacks " + month);
      continue;
    }
    if (it->second != json::parse(read_file(e.path())))
      out.push_back("the bundle shows " + month + " otherwise than its document");
    // Erasing each matched month leaves only the bundle's extra months for the loop below.
    shown.erase(it);
  }
  for (const auto& [month, doc] : shown) out.push_back("the bundle shows " + month + " as well");
  return out;
}

std::string list_of(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "\n      " + r;
  return out;
}

}  // namespace dkt::test::history
