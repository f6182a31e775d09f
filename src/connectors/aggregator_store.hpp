// The aggregator store, aggregators.json in the data folder: one record per linked bank
// connection (a Plaid item or a SimpleFIN institution) with its accounts, sync cursor and
// times. Secrets never go here; they live in the keychain. Changes are load, edit, save whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/commands/reply.hpp"
#include "src/connectors/date_time.hpp"

namespace dkt::desktop {

enum class AggregatorKind { plaid, simplefin };

struct AccountInfo {
  std::string id;
  std::string name;
  std::optional<std::string> mask;
  std::optional<std::string> kind;
};

struct ItemRecord {
  AggregatorKind aggregator = AggregatorKind::plaid;
  std::string item_id;
  std::string institution_name;
  std::vector<AccountInfo> accounts;
  std::optional<std::string> cursor;
  std::optional<Instant> last_synced_at;
  Instant connected_at;
};

struct AggregatorState {
  std::vector<ItemRecord> items;
};

// An empty state when the file is missing. A file that does not decode is renamed aside
// (aggregators.json.unreadable-<stamp>, said on standard error) so that the next save cannot
// destroy it, and reads as empty. Throws CommandError "read aggregators.json" when the file
// exists but is no readable UTF-8 text.
AggregatorState load_aggregator_state(const std::filesystem::path& data_folder);

// Writes a temporary file beside aggregators.json and renames it over it. The data folder is
// never made here: one on a drive that went away must not come back holding only the store.
// Throws CommandError "write aggregators.json.tmp" or "rename aggregators.json".
void save_aggregator_state(const std::vector<ItemRecord>& items,
                           const std::filesystem::path& data_folder);

// The file's text for these records: pretty, field order, absent values left out.
std::string aggregator_state_text(const std::vector<ItemRecord>& items);

// The first record with this id, of either service.
ItemRecord* find_item_record(std::vector<ItemRecord>& items, const std::string& item_id);

// Drops every record with this id, of either service, keeping the order of the rest.
void remove_item_record(AggregatorState& state, const std::string& item_id);

std::vector<ItemRecord> select_items_by_kind(const std::vector<ItemRecord>& items,
                                             AggregatorKind kind);

// The list commands' reply: the records as in the file, compact.
Value reply_item_records(const std::vector<ItemRecord>& items);

// The latest last_synced_at among the records, skipping those without one.
std::optional<Instant> latest_synced_at(const std::vector<ItemRecord>& items);

// Adds `last_synced_at` as date-time text, or null.
void serialize_last_synced_at(Value& reply, const std::optional<Instant>& at);

}  // namespace dkt::desktop
