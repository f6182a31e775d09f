// Month documents, their reconciliation and summary, and the sidecars' bundle writer.
#pragma once

#include <map>
#include <ostream>
#include <vector>

#include "processing/common.hpp"

namespace dkt {

// processed/<month>.json parsed, or a new skeleton; read failures propagate.
Json load_existing_month(const std::string& month);
Json detect_duplicates(const std::vector<Transaction>& txs);
Json summarize(const std::vector<Transaction>& txs);
// The document's transactions as records (KeyError on a record missing a required field).
std::vector<Transaction> month_transactions(const Json& doc);

// Rewrites dashboard_data.json from every processed/*.json, logging to `log`. `fresh` holds
// documents this run already has in memory, keyed by file name, so they are not read back.
void refresh_dashboard_bundle(std::ostream& log,
                              const std::map<std::string, const Json*>& fresh = {});

// Replaces the value of `key` in place, or appends it.
void set_member(Json& doc, const std::string& key, Json value);

}  // namespace dkt
