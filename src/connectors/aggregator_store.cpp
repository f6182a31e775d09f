/*
 * Loads and saves the aggregator connections kept in aggregators.json in the data folder, and
 * answers them as reply values. Decoding is strict: any repeated key, unknown aggregator, or bad
 * date makes the whole store undecodable, and it is then renamed aside and replaced by an empty
 * state. Saving writes a temporary file beside the store and replaces the store with it, in the
 * same shape that record_value produces for replies. The lookup helpers work on the in-memory item
 * list.
 */
#include "src/connectors/aggregator_store.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "processing/json/pretty.hpp"
#include "processing/storage/durable_files.hpp"
#include "processing/text/utf8.hpp"
#include "src/connectors/json_fields.hpp"
#include "src/json/checked_parse.hpp"
#include "src/platform/files.hpp"
#include "src/platform/os_error.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFileName = "aggregators.json";

using json_fields::member;
using json_fields::optional_string;
using json_fields::required_string;
using json_fields::Undecodable;

// Throws Undecodable for text that parse_rfc3339 rejects, so one bad date fails the whole store.
Instant date_time(const std::string& text) {
  auto t = parse_rfc3339(text);
  if (!t) throw Undecodable("date-time");
  return *t;
}

AccountInfo decode_account(const json& v) {
  if (!v.is_object()) throw Undecodable("account");
  // The fields are id, name, mask and kind in order; the last two may be absent.
  return {required_string(v, "id"), required_string(v, "name"), optional_string(v, "mask"),
          optional_string(v, "kind")};
}

ItemRecord decode_record(const json& v) {
  if (!v.is_object()) throw Undecodable("record");
  ItemRecord r;
  std::string kind = required_string(v, "aggregator");
  // Only the exact lowercase strings "plaid" and "simplefin" are accepted.
  if (kind == "plaid") {
    r.aggregator = AggregatorKind::plaid;
  } else if (kind == "simplefin") {
    r.aggregator = AggregatorKind::simplefin;
  } else {
    throw Undecodable("aggregator");
  }
  r.item_id = required_string(v, "item_id");
  r.institution_name = required_string(v, "institution_name");
  // A missing or null accounts member gives an empty list; any other non-array value is
  // undecodable.
  if (const json* accounts = member(v, "accounts"); accounts && !accounts->is_null()) {
    if (!accounts->is_array()) throw Undecodable("accounts");
    for (const auto& a : *accounts) r.accounts.push_back(decode_account(a));
  }
  r.cursor = optional_string(v, "cursor");
  if (auto at = optional_string(v, "last_synced_at")) r.last_synced_at = date_time(*at);
  // connected_at is required, unlike last_synced_at.
  r.connected_at = date_time(required_string(v, "connected_at"));
  return r;
}

AggregatorState decode_state(const std::string& text) {
  CheckedJson doc;
  try {
    doc = parse_checked(text);
  } catch (const json::parse_error&) {
    throw Undecodable("not JSON");
  }
  // A repeated key anywhere in the document rejects it, which is stricter than the config file
  // check.
  if (!doc.repeated.empty()) throw Undecodable("repeated key");
  if (!doc.value.is_object()) throw Undecodable("not an object");
  AggregatorState state;
  // A missing or null items member gives an empty store.
  if (const json* items = member(doc.value, "items"); items && !items->is_null()) {
    if (!items->is_array()) throw Undecodable("items");
    for (const auto& item : *items) state.items.push_back(decode_record(item));
  }
  return state;
}

// Moves an unreadable store out of the way of the next save, which would replace it.
void keep_aside(const fs::path& path) {
  fs::path aside = path;
  // The store keeps its name with ".unreadable-" and the current UTC stamp added, so repeated
  // failures do not overwrite each other.
  aside += ".unreadable-" + utc_stamp(utc_now());
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    std::cerr << "aggregators.json could not be decoded; kept it as " << path_text(aside)
              << " and started an empty store\n";
  } else {
    std::cerr << "aggregators.json could not be decoded and could not be kept aside: "
              << os_error_text(errno) << "\n";
  }
}

Value account_value(const AccountInfo& a) {
  Value v = Value::object();
  v["id"] = a.id;
  v["name"] = a.name;
  // Absent optional fields are left out rather than written as null; decoding accepts both.
  if (a.mask) v["mask"] = *a.mask;
  if (a.kind) v["kind"] = *a.kind;
  return v;
}

Value record_value(const ItemRecord& r) {
  Value v = Value::object();
  v["aggregator"] = r.aggregator == AggregatorKind::plaid ? "plaid" : "simplefin";
  v["item_id"] = r.item_id;
  v["institution_name"] = r.institution_name;
  // accounts is always written, as an empty array when there are none.
  v["accounts"] = Value::array();
  for (const auto& a : r.accounts) v["accounts"].push_back(account_value(a));
  if (r.cursor) v["cursor"] = *r.cursor;
  if (r.last_synced_at) v["last_synced_at"] = format_rfc3339(*r.last_synced_at);
  v["connected_at"] = format_rfc3339(r.connected_at);
  return v;
}

}  // namespace

AggregatorState load_aggregator_state(const fs::path& data_folder) {
  fs::path path = data_folder / kFileName;
  if (!status_readable(path)) return {};
  std::string text;
  // A file that exists but cannot be read, or is not UTF-8, throws instead of being set aside.
  if (read_file(path, text) || !text::valid_utf8(text)) {
    throw CommandError("read aggregators.json");
  }
  try {
    return decode_state(text);
  } catch (const Undecodable&) {
    keep_aside(path);
    return {};
  }
}

std::string aggregator_state_text(const std::vector<ItemRecord>& items) {
  Value doc = Value::object();
  // The file holds the same item objects as the replies, so whatever record_value writes,
  // decode_record reads back.
  doc["items"] = reply_item_records(items);
  std::string out;
  append_pretty(out, doc);
  return out;
}

void save_aggregator_state(const std::vector<ItemRecord>& items, const fs::path& data_folder) {
  fs::path path = data_folder / kFileName;
  fs::path tmp;
  int fd = -1;
  if (write_temp_beside(path, aggregator_state_text(items), tmp, fd)) {
    throw CommandError("write aggregators.json.tmp");
  }
  // On the disk before it replaces the old store; its callers store a cursor only once the
  // rows it stands for are on the disk.
  const Replacements::Outcome published = replace_file(fd, tmp, path);
  // A flush failure is reported as a failed temporary write, since the old store is still in
  // place.
  if (published.failed == Replacements::Step::flush) {
    throw CommandError("write aggregators.json.tmp");
  }
  // Any step other than the flush that fails is reported as a failed rename.
  if (published.failed != Replacements::Step::done) throw CommandError("rename aggregators.json");
}

ItemRecord* find_item_record(std::vector<ItemRecord>& items, const std::string& item_id) {
  for (auto& r : items) {
    // Answers the first record with that id, or null; the pointer becomes invalid once the vector
    // changes.
    if (r.item_id == item_id) return &r;
  }
  return nullptr;
}

void remove_item_record(AggregatorState& state, const std::string& item_id) {
  // Removes every record with that id, and does nothing when there is none.
  std::erase_if(state.items, [&](const ItemRecord& r) { return r.item_id == item_id; });
}

std::vector<ItemRecord> select_items_by_kind(const std::vector<ItemRecord>& items,
                                             AggregatorKind kind) {
  std::vector<ItemRecord> out;
  for (const auto& r : items) {
    // Returns copies, so changing them does not touch the input list.
    if (r.aggregator == kind) out.push_back(r);
  }
  return out;
}

Value reply_item_records(const std::vector<ItemRecord>& items) {
  Value list = Value::array();
  for (const auto& r : items) list.push_back(record_value(r));
  return list;
}

std::optional<Instant> latest_synced_at(const std::vector<ItemRecord>& items) {
  std::optional<Instant> latest;
  for (const auto& r : items) {
    // Items that were never synced are skipped, and with equal times the first one is kept; with
    // none synced the answer is nothing.
    if (r.last_synced_at && (!latest || *r.last_synced_at > *latest)) latest = r.last_synced_at;
  }
  return latest;
}

void serialize_last_synced_at(Value& reply, const std::optional<Instant>& at) {
  // Writes null when there is no time, so the key is always present.
  reply["last_synced_at"] = at ? Value(format_rfc3339(*at)) : Value(nullptr);
}

}  // namespace dkt::desktop
