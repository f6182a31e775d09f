/*
 * Decodes Plaid's JSON replies into typed records and turns the transaction and account records
 * back into values for the raw files. A few helpers do the checks: each requires an object, finds
 * the key, and throws PlaidDecodeError naming the key when it is missing or of the wrong type;
 * plaid_post turns that into one parse message. Optional fields take an absent key and null alike,
 * and unknown keys are ignored.
 */
#include "src/plaid/plaid_records.hpp"

#include <cmath>

#include "src/plaid/plaid_client.hpp"

namespace dkt::desktop {

using nlohmann::json;

namespace {

// Returns its argument, so the check can sit inline in a lookup.
const json& object(const json& v) {
  if (!v.is_object()) throw PlaidDecodeError("expected an object");
  return v;
}

const json& required(const json& obj, const char* key) {
  auto it = object(obj).find(key);
  if (it == obj.end()) throw PlaidDecodeError(std::string("missing ") + key);
  return *it;
}

std::string string_of(const json& obj, const char* key) {
  const json& v = required(obj, key);
  // A present value of the wrong type throws with just the key name.
  if (!v.is_string()) throw PlaidDecodeError(key);
  return v.get<std::string>();
}

std::optional<std::string> optional_string(const json& obj, const char* key) {
  auto it = object(obj).find(key);
  // Absent and explicit null both become nothing; any other non-string throws.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw PlaidDecodeError(key);
  return it->get<std::string>();
}

template <class Record>
std::vector<Record> list_of(const json& obj, const char* key) {
  const json& v = required(obj, key);
  if (!v.is_array()) throw PlaidDecodeError(key);
  std::vector<Record> out;
  // One bad element fails the whole list; an empty array gives an empty vector.
  for (const auto& item : v) out.push_back(Record::decode(item));
  return out;
}

Value text_or_null(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value(nullptr);
}

}  // namespace

PlaidTransaction PlaidTransaction::decode(const json& v) {
  PlaidTransaction t;
  t.transaction_id = string_of(v, "transaction_id");
  t.account_id = string_of(v, "account_id");
  t.date = string_of(v, "date");
  const json& amount = required(v, "amount");
  // Any JSON number is read as a double: 12 and 12.5 both pass, "12" throws.
  if (!amount.is_number()) throw PlaidDecodeError("amount");
  t.amount = amount.get<double>();
  t.name = optional_string(v, "name");
  t.merchant_name = optional_string(v, "merchant_name");
  t.iso_currency_code = optional_string(v, "iso_currency_code");
  // pending follows the same absent-or-null rule as the optional strings but must be a boolean.
  if (auto it = v.find("pending"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) throw PlaidDecodeError("pending");
    t.pending = it->get<bool>();
  }
  t.payment_channel = optional_string(v, "payment_channel");
  t.pending_transaction_id = optional_string(v, "pending_transaction_id");
  return t;
}

Value PlaidTransaction::value() const {
  Value v = Value::object();
  v["transaction_id"] = transaction_id;
  v["account_id"] = account_id;
  v["date"] = date;
  // A non-finite amount is written as null, since JSON has no form for NaN or infinity.
  v["amount"] = std::isfinite(amount) ? Value(amount) : Value(nullptr);
  v["name"] = text_or_null(name);
  v["merchant_name"] = text_or_null(merchant_name);
  v["iso_currency_code"] = text_or_null(iso_currency_code);
  v["pending"] = pending ? Value(*pending) : Value(nullptr);
  v["payment_channel"] = text_or_null(payment_channel);
  v["pending_transaction_id"] = text_or_null(pending_transaction_id);
  return v;
}

PlaidAccount PlaidAccount::decode(const json& v) {
  return {string_of(v, "account_id"), string_of(v, "name"), optional_string(v, "mask"),
          optional_string(v, "subtype")};
}

// The subtype travels through AccountInfo's kind field, so from_info and info map a PlaidAccount
// through the store's form and back.
PlaidAccount PlaidAccount::from_info(const AccountInfo& info) {
  return {info.id, info.name, info.mask, info.kind};
}

AccountInfo PlaidAccount::info() const {
  return {account_id, name, mask, subtype};
}

Value PlaidAccount::value() const {
  Value v = Value::object();
  v["account_id"] = account_id;
  v["name"] = name;
  v["mask"] = text_or_null(mask);
  v["subtype"] = text_or_null(subtype);
  return v;
}

RemovedTx RemovedTx::decode(const json& v) {
  return {string_of(v, "transaction_id")};
}

TxSyncResp TxSyncResp::decode(const json& v) {
  TxSyncResp r;
  r.added = list_of<PlaidTransaction>(v, "added");
  r.modified = list_of<PlaidTransaction>(v, "modified");
  r.removed = list_of<RemovedTx>(v, "removed");
  r.next_cursor = string_of(v, "next_cursor");
  const json& more = required(v, "has_more");
  if (!more.is_boolean()) throw PlaidDecodeError("has_more");
  r.has_more = more.get<bool>();
  return r;
}

LinkTokenResponse LinkTokenResponse::decode(const json& v) {
  return {string_of(v, "link_token"), string_of(v, "expiration")};
}

ExchangeResponse ExchangeResponse::decode(const json& v) {
  return {string_of(v, "access_token"), string_of(v, "item_id")};
}

ItemGetResponse ItemGetResponse::decode(const json& v) {
  // The institution id sits inside the nested item object: a missing item throws, a missing or
  // null id gives nothing.
  return {optional_string(required(v, "item"), "institution_id")};
}

InstitutionResp InstitutionResp::decode(const json& v) {
  return {string_of(required(v, "institution"), "name")};
}

AccountsResp AccountsResp::decode(const json& v) {
  return {list_of<PlaidAccount>(v, "accounts")};
}

VerifyResp VerifyResp::decode(const json& v) {
  // Only the object check runs; a non-object reply throws, and the record has no fields.
  object(v);
  return {};
}

}  // namespace dkt::desktop
