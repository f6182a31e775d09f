// The transaction record: its stable id, and its stored form in a month document.
#pragma once

#include <string>
#include <string_view>

#include "processing/json/document.hpp"

namespace dkt {

struct Transaction {
  std::string id;
  std::string date;
  std::string vendor_raw;
  std::string vendor_key;
  double amount = 0.0;
  std::string portal;
  std::string account;
  std::string category = "Uncategorized";
  std::string subcategory = "Needs Review";
  std::string notes;
  bool deleted = false;
  std::string source_file;
  Json raw = Json::object();
  std::string institution_name;
  std::string account_last4;

  // portal + "_" + first 16 hex digits of SHA-1("portal|account|date|amount2|text").
  static std::string make_id(std::string_view portal, std::string_view account,
                             std::string_view date, double amount, std::string_view text);
  // Whether `id` has the form make_id gives for `portal`.
  static bool made_id(std::string_view id, std::string_view portal);
  // An id of its own for a transaction whose fields give it the same id as another one:
  // portal + "_" + 16 hex digits of SHA-1("id|detail"), where `detail` tells the two apart.
  static std::string derived_id(std::string_view portal, std::string_view id,
                                std::string_view detail);

  // Not stored: the row is a form a bank feed sent again changed (Plaid's "modified"), which
  // comes after the first forms of the same sync.
  bool changed_form = false;
  // Not stored: the generic loaders' account is the file's name with a copy mark left out,
  // which the run may take back (name_accounts.hpp).
  bool account_from_name = false;
  // Not stored: the file's slash dates all read both ways, and the loader read them month
  // first without the rows' order deciding.
  bool dates_either_way = false;

  // All 15 keys in field order; the rvalue form moves the texts and the raw row.
  Json to_json() const&;
  Json to_json() &&;
  // Ignores unknown keys; missing defaults are filled; a missing required field
  // (id, date, vendor_raw, vendor_key, amount, portal) throws KeyError.
  static Transaction from_json(const Json& j, bool with_raw = true);
};

}  // namespace dkt
