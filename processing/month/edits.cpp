#include "processing/month/edits.hpp"

#include <functional>
#include <system_error>

#include "processing/errors.hpp"
#include "processing/feeds/versions.hpp"
#include "processing/month/month.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

// Messages may quote the caller's arguments, which need not be valid UTF-8.
Json failure(const std::string& message) {
  return Json{{"ok", false}, {"error", text::sanitize_utf8(message)}};
}

fs::path month_file(const std::string& month) {
  return data_paths().processed / (month + ".json");
}

// A bank-feed row says in its raw record that the user deleted it, so that the month processor
// hands the deletion on to the transaction's later forms.
void mark_user_deletion(Json& tx) {
  auto portal = tx.find("portal");
  auto raw = tx.find("raw");
  if (portal == tx.end() || !portal->is_string() || !feed_portal(portal->get<std::string>()))
    return;
  if (raw != tx.end() && raw->is_object()) (*raw)[kUserDeleted] = true;
}

Json read_month(const std::string& month) {
  Json doc = load_json(month_file(month));
  if (!doc.is_object()) throw TypeError("month document is not an object");
  return doc;
}

// A month an earlier build saved with amounts no month may hold keeps those rows as they are,
// out of the summary; issues about them go, as a processing run leaves them out of
// reconciliation. The live ones are named in a [warn] line and in the notes the result carries
// after its own keys (none when there is nothing to tell), shaped as a processing run's.
Json lost_amount_notes(Json& doc, const std::string& month, std::ostream& log) {
  drop_lost_issues(doc);
  const std::vector<std::string> ids = lost_amounts_of(doc).live_ids;
  if (ids.empty()) return Json::array();
  const std::string message = lost_amounts_message(ids);
  log << "[warn] " << month << ".json: " << message << "\n";
  return Json::array({Json{{"file", "processed/" + month + ".json"}, {"message", message}}});
}

Json with_notes(Json result, Json notes) {
  if (!notes.empty()) result["notes"] = std::move(notes);
  return result;
}

// The first transaction whose id is `tx_id`, or nullptr.
Json* find_transaction(Json& doc, const std::string& tx_id) {
  auto it = doc.find("transactions");
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw TypeError("transactions is not a list");
  for (Json& tx : *it) {
    if (!tx.is_object()) continue;
    auto id = tx.find("id");
    if (id != tx.end() && id->is_string() && id->get_ref<const std::string&>() == tx_id) return &tx;
  }
  return nullptr;
}

// Sets the vendor's "user" mapping; an existing key keeps its place.
void store_user_mapping(const std::string& vendor_key, const std::string& category,
                        const std::string& subcategory) {
  const fs::path& path = data_paths().cache_file;
  Json cache = load_named_json(path);
  if (!cache.is_object()) throw TypeError("category_cache.json is not an object");
  auto vendors = cache.find("vendors");
  if (vendors == cache.end() || !vendors->is_object())
    throw KeyError("category_cache.json has no 'vendors' object");
  (*vendors)[vendor_key] =
      Json{{"category", category}, {"subcategory", subcategory}, {"source", "user"}};
  save_json(path, cache);
}

// Runs a verb's body after the guard; any failure but a refusal becomes the error result.
Json guarded(const std::string& month, const std::function<Json()>& body) {
  detail::guard_current_month(month);
  try {
    return body();
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace

namespace detail {

std::string latest_month() {
  // Whole names are compared: "2025-05-.json" sorts before "2025-05.json".
  std::string last;
  std::error_code ec;
  fs::directory_iterator it(data_paths().processed, ec);
  if (ec) return "";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".json") && name > last) last = name;
  }
  return last.substr(0, last.empty() ? 0 : last.size() - 5);
}

void guard_current_month(const std::string& month) {
  std::string latest = latest_month();
  if (latest.empty()) throw EditRefused("no processed months exist");
  if (month != latest)
    throw EditRefused("edits only allowed on current month (" + latest + "); got " + month);
}

void refresh_bundle(const std::string& month, const Json& doc, std::ostream& log) {
  refresh_dashboard_bundle(log, {{month + ".json", {&doc, {}}}});
}

}  // namespace detail

Json cmd_delete(const std::string& month, const std::string& tx_id, std::ostream& log) {
  return guarded(month, [&] {
    Json doc = read_month(month);
    Json* tx = find_transaction(doc, tx_id);
    if (tx == nullptr) return failure("tx not found");
    set_member(*tx, "deleted", true);
    mark_user_deletion(*tx);
    recompute_summary(doc);
    Json notes = lost_amount_notes(doc, month, log);
    save_json(month_file(month), doc);
    detail::refresh_bundle(month, doc, log);
    return with_notes(Json{{"ok", true}, {"tx_id", tx_id}, {"summary", doc["summary"]}},
                      std::move(notes));
  });
}

Json cmd_recat(const std::string& month, const std::string& tx_id, const std::string& category,
               const std::string& subcategory, bool update_cache, std::ostream& log) {
  return guarded(month, [&] {
    Json doc = read_month(month);
    Json* tx = find_transaction(doc, tx_id);
    if (tx == nullptr) return failure("tx not found");
    set_member(*tx, "category", category);
    set_member(*tx, "subcategory", subcategory);
    auto key = tx->find("vendor_key");
    std::string vendor_key = key != tx->end() && key->is_string() ? key->get<std::string>() : "";
    recompute_summary(doc);
    Json notes = lost_amount_notes(doc, month, log);
    save_json(month_file(month), doc);
    bool cache_updated = false;
    if (update_cache && !vendor_key.empty()) {
      store_user_mapping(vendor_key, category, subcategory);
      cache_updated = true;
    }
    detail::refresh_bundle(month, doc, log);
    return with_notes(Json{{"ok", true},
                           {"tx_id", tx_id},
                           {"summary", doc["summary"]},
                           {"cache_updated", cache_updated}},
                      std::move(notes));
  });
}

Json cmd_resolve_recon(const std::string& month, long long issue_index, std::ostream& log) {
  return guarded(month, [&] {
    Json doc = read_month(month);
    Json empty = Json::array();
    auto it = doc.find("reconciliation");
    Json& issues = it == doc.end() || it->is_null() ? empty : *it;
    if (!issues.is_array()) throw TypeError("reconciliation is not a list");
    if (issue_index < 0 || static_cast<unsigned long long>(issue_index) >= issues.size())
      return failure("issue_index out of range");
    Json& issue = issues[static_cast<size_t>(issue_index)];
    if (!issue.is_object()) throw TypeError("reconciliation issue is not an object");
    set_member(issue, "status", "resolved");
    // The index names an issue of the list as stored. A summary an earlier build made over
    // lost amounts is made again; any other stays.
    if (lost_amounts_of(doc).count > 0) recompute_summary(doc);
    Json notes = lost_amount_notes(doc, month, log);
    save_json(month_file(month), doc);
    detail::refresh_bundle(month, doc, log);
    return with_notes(Json{{"ok", true}, {"issue_index", issue_index}}, std::move(notes));
  });
}

}  // namespace dkt
