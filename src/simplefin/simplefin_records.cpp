/*
 * Turns a SimpleFIN accounts reply from JSON text into records, and turns an account back into a
 * Value. Parsing goes through the checked parser and refuses any repeated key. It reads `errors`,
 * then decodes each account and its transactions through helpers that throw Undecodable on a
 * missing or mistyped member. Those throws and nlohmann exceptions both end in an empty optional.
 * simplefin_account_value goes the other way, writing keys in a fixed order and absent optional
 * members as null.
 */
#include "src/simplefin/simplefin_records.hpp"

#include <limits>
#include <stdexcept>

#include "src/connectors/json_fields.hpp"
#include "src/json/checked_parse.hpp"

namespace dkt::desktop {

using nlohmann::json;

namespace {

using json_fields::member;
using json_fields::optional_string;
using json_fields::required_string;
using json_fields::Undecodable;

// Missing or null reads as "", so an account without a currency or balance still decodes; any
// other non-string type throws.
std::string string_or_empty(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw Undecodable(key);
  return v->get<std::string>();
}

// Missing and null both read as no entries.
const json& list_or_empty(const json& obj, const char* key) {
  // The empty array is static so the returned reference stays valid after the call returns.
  static const json empty = json::array();
  const json* v = member(obj, key);
  if (!v || v->is_null()) return empty;
  if (!v->is_array()) throw Undecodable(key);
  return *v;
}

// `posted` must be an integer, so 1.5 or "1700000000" throws. An unsigned value above the int64
// maximum, such as 9223372036854775808, is refused because it does not fit in int64.
std::int64_t posted_of(const json& tx) {
  const json* v = member(tx, "posted");
  if (!v || !v->is_number_integer()) throw Undecodable("posted");
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    throw Undecodable("posted");
  }
  return v->get<std::int64_t>();
}

// id, amount and description are required strings; payee and memo may be absent. `pending` stays
// empty when it is missing or null and must otherwise be a boolean.
SimplefinTransaction decode_transaction(const json& v) {
  SimplefinTransaction t;
  t.id = required_string(v, "id");
  t.posted = posted_of(v);
  t.amount = required_string(v, "amount");
  t.description = required_string(v, "description");
  t.payee = optional_string(v, "payee");
  t.memo = optional_string(v, "memo");
  if (const json* p = member(v, "pending"); p && !p->is_null()) {
    if (!p->is_boolean()) throw Undecodable("pending");
    t.pending = p->get<bool>();
  }
  return t;
}

SimplefinAccount decode_account(const json& v) {
  SimplefinAccount a;
  a.id = required_string(v, "id");
  a.name = required_string(v, "name");
  a.currency = string_or_empty(v, "currency");
  a.balance = string_or_empty(v, "balance");
  const json* org = member(v, "org");
  // `org` must be an object even though each of its three members is optional.
  if (!org || !org->is_object()) throw Undecodable("org");
  a.org = {optional_string(*org, "domain"), optional_string(*org, "name"),
           optional_string(*org, "sfin-url")};
  for (const auto& t : list_or_empty(v, "transactions")) {
    a.transactions.push_back(decode_transaction(t));
  }
  return a;
}

Value text_or_null(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value(nullptr);
}

}  // namespace

// Unlike `errors` and an account's `transactions`, which read as empty when missing or null,
// `accounts` must be present and an array. A single non-string error also rejects the whole reply.
std::optional<SimplefinResponse> parse_simplefin_response(const std::string& text) {
  try {
    CheckedJson doc = parse_checked(text);
    if (!doc.repeated.empty()) return std::nullopt;
    SimplefinResponse r;
    for (const auto& e : list_or_empty(doc.value, "errors")) {
      if (!e.is_string()) return std::nullopt;
      r.errors.push_back(e.get<std::string>());
    }
    const json* accounts = member(doc.value, "accounts");
    if (!accounts || !accounts->is_array()) return std::nullopt;
    for (const auto& a : *accounts) r.accounts.push_back(decode_account(a));
    return r;
  } catch (const Undecodable&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Writes the given transaction pointers instead of the account's own list, so each pointer must
// stay valid for the call. An empty `pending` is written as null.
Value simplefin_account_value(const SimplefinAccount& account,
                              const std::vector<const SimplefinTransaction*>& transactions) {
  Value v = Value::object();
  v["id"] = account.id;
  v["name"] = account.name;
  v["currency"] = account.currency;
  v["balance"] = account.balance;
  Value org = Value::object();
  org["domain"] = text_or_null(account.org.domain);
  org["name"] = text_or_null(account.org.name);
  org["sfin-url"] = text_or_null(account.org.sfin_url);
  v["org"] = std::move(org);
  v["transactions"] = Value::array();
  for (const auto* t : transactions) {
    Value tx = Value::object();
    tx["id"] = t->id;
    tx["posted"] = t->posted;
    tx["amount"] = t->amount;
    tx["description"] = t->description;
    tx["payee"] = text_or_null(t->payee);
    tx["memo"] = text_or_null(t->memo);
    tx["pending"] = t->pending ? Value(*t->pending) : Value(nullptr);
    v["transactions"].push_back(std::move(tx));
  }
  return v;
}

}  // namespace dkt::desktop
