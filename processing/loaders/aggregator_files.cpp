/*
 * Reads Plaid and SimpleFIN export files into Transaction records that are handed one by one to a
 * sink, and marks rows deleted in the processed month files when a Plaid export lists removed
 * transactions. Each loader reads the whole file with load_json, requires an object at every level
 * it walks, builds the account labels first and then converts each transaction through the detail
 * functions. The helpers in the anonymous namespace fix how missing, null and mistyped members are
 * handled: a missing list reads as empty, text members accept numbers and booleans, and a wrong
 * container type throws TypeError naming its path, such as "accounts[2]".
 */
#include "processing/loaders/aggregator_files.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

// Article-and-type phrase for TypeError messages; every numeric kind and any other remaining type
// read as "a number".
const char* type_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// Returns the value itself so that callers can check and bind in one expression; `what` is the
// path put in the message.
const Json& expect_object(const Json& value, const std::string& what) {
  if (!value.is_object()) {
    throw TypeError(what + " is " + type_word(value) + ", expected an object");
  }
  return value;
}

// The member's value, or null when the key is missing.
const Json& member(const Json& obj, const char* key) {
  // A single static null lets a missing key be returned by reference too; find on a value that is
  // not an object finds nothing, so that also gives null.
  static const Json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// A list member: missing or null reads as no entries.
const Json& list_member(const Json& obj, const char* key, const std::string& owner) {
  // A missing or null list is a shared empty array, so loops over it run zero times; `owner` is
  // put before the key in the error, as in "accounts[0]." plus "transactions".
  static const Json empty = Json::array();
  const Json& value = member(obj, key);
  if (value.is_null()) return empty;
  if (!value.is_array()) {
    throw TypeError(owner + key + " is " + type_word(value) + ", expected an array");
  }
  return value;
}

// A member as text: missing and null read as empty; a number or boolean reads as it is written.
std::string text_member(const Json& obj, const char* key) {
  const Json& value = member(obj, key);
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // Numbers and booleans are dumped, so 1234 becomes "1234" and true becomes "true"; objects and
  // arrays also come back as their JSON text.
  return value.dump();
}

// A raw-record value: missing gives the fallback, a present null stays null.
Json raw_value(const Json& obj, const char* key, const Json& fallback) {
  // Unlike member with a fallback, a present null is returned as null, so the raw record keeps
  // what the export said.
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

std::string non_empty_or(std::string text, const char* fallback) {
  return text.empty() ? fallback : text;
}

// Zero of either sign reads as plain 0, so the identifier never carries "-0.00".
double number_or_zero(const Json& value) {
  // Strings and other non-numbers go through parse_amount; since -0.0 == 0.0, the comparison then
  // turns either zero into +0.0.
  double number = value.is_number() ? value.get<double>() : parse_amount(value);
  return number == 0.0 ? 0.0 : number;
}

// from_chars rejects a leading '+', so one is dropped here; "+-5" is refused because from_chars
// would accept the '-' that remains. The whole text must be consumed, so "12x" fails.
bool parse_int64(std::string_view text, int64_t& out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A JSON number with any fraction dropped, or text holding an integer.
std::optional<int64_t> whole_seconds(const Json& value) {
  int64_t seconds = 0;
  // Signed integers pass through unchanged; unsigned ones above INT64_MAX have no int64 form and
  // give none.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The range test keeps the cast defined: values beyond ±9.2e18, NaN and the infinities all
    // fail the comparison and give none.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  // Text is trimmed and must then be a whole integer: " 42 " works, "17.5" does not.
  if (value.is_string() && parse_int64(text::trim(value.get<std::string>()), seconds)) {
    return seconds;
  }
  return std::nullopt;
}

// UTC calendar date of a Unix time; none outside the years a YYYY-MM-DD text can hold.
std::optional<std::string> utc_date(int64_t seconds) {
  using namespace std::chrono;
  // Floor division, so times before the epoch fall on earlier days: -1 and -86400 give day -1,
  // -86401 gives day -2. Negating s+1 rather than s keeps INT64_MIN from overflowing.
  const int64_t day = seconds >= 0 ? seconds / 86400 : -((-(seconds + 1)) / 86400) - 1;
  // The first and last days of years 1 through 9999, as days since the Unix epoch; days outside
  // that range give none.
  const int64_t first = sys_days{year{1} / January / 1}.time_since_epoch().count();
  const int64_t last = sys_days{year{9999} / December / 31}.time_since_epoch().count();
  if (day < first || day > last) return std::nullopt;
  year_month_day ymd{sys_days{days{day}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return std::string(buf);
}

// A plain decimal number: sign, digits with an optional fraction, optional exponent.
std::optional<double> decimal_number(const Json& value) {
  std::string text;
  if (value.is_string()) {
    text = text::trim(value.get<std::string>());
  } else if (value.is_number()) {
    return value.get<double>();
  } else {
    return std::nullopt;
  }
  std::string_view rest = text;
  std::string digits_only;
  // from_chars does not accept '+', so the sign is handled here and only '-' is copied back:
  // "+1.5" is read as "1.5".
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    if (rest.front() == '-') digits_only = "-";
    rest.remove_prefix(1);
  }
  size_t i = 0, mantissa_digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++mantissa_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++mantissa_digits;
  }
  // At least one digit is needed before or after the point: the scan accepts ".5" and "5.", while
  // "." and an empty text give none.
  if (mantissa_digits == 0) return std::nullopt;
  // An exponent needs a digit after its optional sign: "1e" and "1e+" give none.
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    size_t j = i + 1;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    size_t exp_start = j;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
    if (j == exp_start) return std::nullopt;
    i = j;
  }
  // Any leftover text, such as "12 USD" or "1,000", gives none rather than a partial number.
  if (i != rest.size()) return std::nullopt;
  digits_only.append(rest);
  double out = 0.0;
  auto [end, ec] =
      std::from_chars(digits_only.data(), digits_only.data() + digits_only.size(), out);
  // from_chars also fails when the result is out of double range, which gives none.
  if (ec != std::errc() || end != digits_only.data() + digits_only.size()) return std::nullopt;
  return out;
}

// Each loaded file must be an object; its file name alone is the path used in the error.
Json read_document(const fs::path& path) {
  Json doc = load_json(path);
  expect_object(doc, path.filename().string());
  return doc;
}

}  // namespace

namespace detail {

// The label is the trimmed name, or "Account" when that is empty, followed by " ****" and the
// trimmed mask: name "Checking" with mask "1234" gives "Checking ****1234". last4 comes from the
// untrimmed mask, and the id slot stays empty.
AccountLabel plaid_account_label(const Json& account) {
  std::string label = non_empty_or(text::trim(text_member(account, "name")), "Account");
  std::string mask = text_member(account, "mask");
  std::string trimmed_mask = text::trim(mask);
  if (!trimmed_mask.empty()) label += " ****" + trimmed_mask;
  return {label, extract_last4(mask), ""};
}

std::optional<Transaction> plaid_tx_to_transaction(const Json& tx, const PlaidAccounts& accounts,
                                                   const std::string& institution,
                                                   const std::string& source_file) {
  std::string date = text::trim(text_member(tx, "date"));
  // Rows without a date, or whose description is empty after trimming or names a transfer between
  // portals, give none.
  if (date.empty()) return std::nullopt;
  // Plaid amounts keep the export's sign and are rounded with round2, whereas SimpleFIN amounts
  // are negated.
  double amount = round2(number_or_zero(member(tx, "amount")));
  // merchant_name is preferred; name is used when merchant_name is missing, null or empty.
  std::string description = text_member(tx, "merchant_name");
  if (description.empty()) description = text_member(tx, "name");
  description = text::trim(description);
  if (description.empty() || is_inter_portal_transfer(description)) return std::nullopt;

  // An account_id that is not a string, or is not among the listed accounts, falls back to the
  // bare "Account" label with no last four digits.
  AccountLabel account{"Account", "", ""};
  const Json& account_id = member(tx, "account_id");
  if (account_id.is_string()) {
    auto it = accounts.find(account_id.get<std::string>());
    if (it != accounts.end()) account = it->second;
  }

  Transaction t;
  t.id = Transaction::make_id("plaid", account.label, date, amount, description);
  t.date = date;
  t.vendor_raw = description;
  t.vendor_key = normalize_vendor(description);
  t.amount = amount;
  t.portal = "plaid";
  t.account = account.label;
  t.account_last4 = account.last4;
  t.institution_name = institution;
  t.source_file = source_file;
  // raw keeps the export's transaction id, account id, currency and pending flag; missing ones
  // become "" or false, while a null in the export stays null.
  t.raw = Json::object();
  t.raw["plaid_transaction_id"] = raw_value(tx, "transaction_id", "");
  t.raw["plaid_account_id"] = raw_value(tx, "account_id", "");
  t.raw["currency"] = raw_value(tx, "iso_currency_code", "");
  t.raw["pending"] = raw_value(tx, "pending", false);
  // The pending form a posted one replaces; rows without one keep the four members.
  if (const Json& pending = member(tx, "pending_transaction_id");
      pending.is_string() && !pending.get_ref<const std::string&>().empty())
    t.raw[kPlaidPendingId] = pending;
  return t;
}

// The currency is appended unless the label already contains it, ignoring case: "Savings" with
// "usd" gives "Savings (usd)", while "USD Savings" stays as it is.
AccountLabel simplefin_account_label(const Json& account) {
  std::string name = text_member(account, "name");
  std::string label = non_empty_or(text::trim(name), "Account");
  std::string currency = text::trim(text_member(account, "currency"));
  if (!currency.empty() &&
      text::to_upper(label).find(text::to_upper(currency)) == std::string::npos) {
    label += " (" + currency + ")";
  }
  const std::string id = text_member(account, "id");
  // last4 is taken from the account id first, then from the untrimmed name; the id itself is also
  // returned for the raw records.
  std::string last4 = extract_last4(id);
  if (last4.empty()) last4 = extract_last4(name);
  return {label, last4, id};
}

std::optional<Transaction> simplefin_tx_to_transaction(const Json& tx, const AccountLabel& account,
                                                       const std::string& institution,
                                                       const std::string& source_file) {
  // posted is read as Unix seconds; rows without it, or whose date falls outside years 1 to 9999,
  // give none.
  std::optional<int64_t> posted = whole_seconds(member(tx, "posted"));
  if (!posted) return std::nullopt;
  std::optional<std::string> date = utc_date(*posted);
  if (!date) return std::nullopt;
  std::optional<double> written = decimal_number(member(tx, "amount"));
  if (!written) return std::nullopt;
  // SimpleFIN amounts are negated before rounding: a written -12.5 is stored as 12.5.
  double amount = round2(-*written);
  std::string description;
  // The first of description, payee and memo that is non-empty after trimming becomes the
  // description.
  for (const char* key : {"description", "payee", "memo"}) {
    description = text::trim(text_member(tx, key));
    if (!description.empty()) break;
  }
  if (description.empty() || is_inter_portal_transfer(description)) return std::nullopt;

  Transaction t;
  t.id = Transaction::make_id("simplefin", account.label, *date, amount, description);
  t.date = *date;
  t.vendor_raw = description;
  t.vendor_key = normalize_vendor(description);
  t.amount = amount;
  t.portal = "simplefin";
  t.account = account.label;
  t.account_last4 = account.last4;
  t.institution_name = institution;
  t.source_file = source_file;
  t.raw = Json::object();
  t.raw["simplefin_transaction_id"] = raw_value(tx, "id", "");
  // The account id comes from the account label, not from the transaction.
  t.raw["simplefin_account_id"] = account.id;
  t.raw["memo"] = raw_value(tx, "memo", "");
  t.raw["pending"] = raw_value(tx, "pending", false);
  return t;
}

}  // namespace detail

// Accounts are read before transactions so that each transaction can look its label up by
// account_id; accounts without a string id are skipped, and a repeated id keeps the last label.
void load_plaid_json(const fs::path& path, const Sink& sink) {
  const Json doc = read_document(path);
  const std::string source_file = path.filename().string();
  const std::string institution = text::trim(text_member(doc, "institution_name"));

  detail::PlaidAccounts accounts;
  const Json& account_list = list_member(doc, "accounts", "");
  for (size_t i = 0; i < account_list.size(); ++i) {
    const Json& account = expect_object(account_list[i], "accounts[" + std::to_string(i) + "]");
    const Json& id = member(account, "account_id");
    if (id.is_string()) accounts[id.get<std::string>()] = detail::plaid_account_label(account);
  }

  // added and modified rows go through the same conversion and differ only in changed_form; rows
  // that convert to none are skipped silently, while a row that is not an object throws.
  for (const char* list : {"added", "modified"}) {
    const Json& txs = list_member(doc, list, "");
    for (size_t i = 0; i < txs.size(); ++i) {
      const Json& tx = expect_object(txs[i], std::string(list) + "[" + std::to_string(i) + "]");
      auto t = detail::plaid_tx_to_transaction(tx, accounts, institution, source_file);
      if (!t) continue;
      // `list` is a const char*, so comparing it to a string_view compares the characters rather
      // than the pointer addresses.
      t->changed_form = list == std::string_view("modified");
      sink(std::move(*t));
    }
  }
}

// Each SimpleFIN account carries its own org and transactions; the institution is org's name, or
// its domain when the name is missing, null or empty, and stays empty when org is missing or null.
void load_simplefin_json(const fs::path& path, const Sink& sink) {
  const Json doc = read_document(path);
  const std::string source_file = path.filename().string();

  const Json& account_list = list_member(doc, "accounts", "");
  for (size_t i = 0; i < account_list.size(); ++i) {
    const std::string where = "accounts[" + std::to_string(i) + "]";
    const Json& account = expect_object(account_list[i], where);
    const detail::AccountLabel label = detail::simplefin_account_label(account);
    const Json& org = member(account, "org");
    std::string institution;
    if (!org.is_null()) {
      expect_object(org, where + ".org");
      institution = text_member(org, "name");
      if (institution.empty()) institution = text_member(org, "domain");
      institution = text::trim(institution);
    }
    // The owner prefix makes errors read like "accounts[1].transactions is a string, expected an
    // array".
    const Json& txs = list_member(account, "transactions", where + ".");
    for (size_t j = 0; j < txs.size(); ++j) {
      const Json& tx = expect_object(txs[j], where + ".transactions[" + std::to_string(j) + "]");
      auto t = detail::simplefin_tx_to_transaction(tx, label, institution, source_file);
      if (t) sink(std::move(*t));
    }
  }
}

// Entries with a missing or empty transaction_id are skipped; duplicates are kept here and
// collapse in the set built by apply_plaid_removed.
std::vector<std::string> plaid_removed_ids(const fs::path& path) {
  const Json doc = read_document(path);
  std::vector<std::string> ids;
  const Json& entries = list_member(doc, "removed", "");
  for (size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = expect_object(entries[i], "removed[" + std::to_string(i) + "]");
    std::string id = text_member(entry, "transaction_id");
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// Each removed id is matched against raw.plaid_transaction_id in every processed month file, and
// the number of rows newly marked deleted is returned.
int apply_plaid_removed(const fs::path& path) {
  const std::vector<std::string> ids = plaid_removed_ids(path);
  const std::set<std::string> removed(ids.begin(), ids.end());

  const fs::path& processed = data_paths().processed;
  // Returns 0 without scanning anything when no ids were removed or the processed directory does
  // not exist.
  if (removed.empty() || !fs::is_directory(processed)) return 0;

  std::vector<fs::path> months;
  for (const auto& entry : fs::directory_iterator(processed)) {
    const std::string name = entry.path().filename().string();
    // Only regular files named like "<name>.json" count; the size test leaves out a file named
    // just ".json".
    if (name.size() > 5 && name.ends_with(".json") && entry.is_regular_file()) {
      months.push_back(entry.path());
    }
  }
  // Sorting by file name makes the files be read and rewritten in a fixed order rather than in
  // directory order.
  std::sort(months.begin(), months.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });

  int count = 0;
  for (const fs::path& month_file : months) {
    Json month = read_document(month_file);
    const std::string name = month_file.filename().string();
    auto found = month.find("transactions");
    // A month with a missing or null transactions member is skipped; any other value that is not
    // an array throws.
    if (found == month.end() || found->is_null()) continue;
    Json& txs = *found;
    if (!txs.is_array()) {
      throw TypeError(name + ": transactions is " + type_word(txs) + ", expected an array");
    }
    int marked = 0;
    for (size_t i = 0; i < txs.size(); ++i) {
      Json& row = txs[i];
      expect_object(row, name + ": transactions[" + std::to_string(i) + "]");
      // Rows without an object raw, or without a Plaid transaction id among the removed ones, are
      // left alone.
      const Json& raw = member(row, "raw");
      if (!raw.is_object()) continue;
      std::string id = text_member(raw, "plaid_transaction_id");
      if (id.empty() || !removed.contains(id)) continue;
      // Rows already marked deleted are not counted again, so repeating the same removal returns 0
      // the second time.
      if (member(row, "deleted") == Json(true)) continue;
      row["deleted"] = true;
      ++marked;
    }
    // A file is rewritten only when at least one of its rows changed; the total counts newly
    // marked rows across all files.
    if (marked > 0) save_json(month_file, month);
    count += marked;
  }
  return count;
}

}  // namespace dkt
