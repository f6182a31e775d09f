/*
 * Gives transactions their ids and converts them to and from a month document's JSON. make_id and
 * derived_id build a pipe-joined key and hash it with SHA-1 through OpenSSL's EVP interface. A
 * per-thread digest context is reused for every hash, and the result is the portal, an underscore
 * and the first eight digest bytes in lowercase hex. to_json writes the fifteen stored fields
 * straight into the member list. from_json requires six keys and is lenient about the types of the
 * rest.
 */
#include "processing/records/transaction.hpp"

#include <openssl/evp.h>

#include "processing/errors.hpp"
#include "processing/records/amounts.hpp"

namespace dkt {

namespace {

// One digest context per thread: making one per call costs as much as hashing a row.
struct Sha1 {
  // Fetched once per thread and freed by the destructor when the thread ends.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha1() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

// portal + "_" + the first 16 hex digits of SHA-1(text).
std::string hashed_id(std::string_view portal, std::string_view text) {
  thread_local Sha1 sha1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Init_ex2 resets the reused context, so each call hashes only its own text.
  EVP_DigestInit_ex2(sha1.ctx, sha1.md, nullptr);
  EVP_DigestUpdate(sha1.ctx, text.data(), text.size());
  EVP_DigestFinal_ex(sha1.ctx, digest, &len);
  static const char* hex = "0123456789abcdef";
  // Seventeen characters: the underscore and sixteen hex digits, appended by size with no
  // terminator; a first digest byte of 0xa3 gives "a3".
  char suffix[17] = {'_'};
  for (int i = 0; i < 8; ++i) {
    suffix[1 + 2 * i] = hex[digest[i] >> 4];
    suffix[2 + 2 * i] = hex[digest[i] & 0xF];
  }
  std::string id;
  id.reserve(portal.size() + sizeof suffix);
  id.append(portal).append(suffix, sizeof suffix);
  return id;
}

}  // namespace

std::string Transaction::make_id(std::string_view portal, std::string_view account,
                                 std::string_view date, double amount, std::string_view text) {
  // The thread-local key keeps its buffer between calls.
  thread_local std::string key;
  key.clear();
  key.append(portal).append("|").append(account).append("|").append(date).append("|");
  // The amount goes through fixed2, so 12.5 and 12.50 give the same key text "12.50".
  key.append(fixed2(amount));
  key.append("|").append(text);
  return hashed_id(portal, key);
}

bool Transaction::made_id(std::string_view id, std::string_view portal) {
  // The length must be the portal plus seventeen, and only lowercase hex digits may follow the
  // underscore, as hashed_id writes them.
  if (id.size() != portal.size() + 17 || !id.starts_with(portal) || id[portal.size()] != '_')
    return false;
  for (char c : id.substr(portal.size() + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string Transaction::derived_id(std::string_view portal, std::string_view id,
                                    std::string_view detail) {
  thread_local std::string key;
  key.clear();
  key.append(id).append("|").append(detail);
  return hashed_id(portal, key);
}

Json Transaction::to_json() const& {
  // Copies, then reuses the moving form, so both forms build the same fifteen members.
  return Transaction(*this).to_json();
}

Json Transaction::to_json() && {
  Json j = Json::object();
  // Straight into the member list: the keys are known to be new and in order.
  auto& members = j.get_ref<Json::object_t&>();
  members.reserve(15);
  members.emplace_back("id", std::move(id));
  members.emplace_back("date", std::move(date));
  members.emplace_back("vendor_raw", std::move(vendor_raw));
  members.emplace_back("vendor_key", std::move(vendor_key));
  members.emplace_back("amount", amount);
  members.emplace_back("portal", std::move(portal));
  members.emplace_back("account", std::move(account));
  members.emplace_back("category", std::move(category));
  members.emplace_back("subcategory", std::move(subcategory));
  members.emplace_back("notes", std::move(notes));
  members.emplace_back("deleted", deleted);
  members.emplace_back("source_file", std::move(source_file));
  members.emplace_back("raw", std::move(raw));
  members.emplace_back("institution_name", std::move(institution_name));
  members.emplace_back("account_last4", std::move(account_last4));
  return j;
}

namespace {

const Json& required(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw KeyError(std::string("transaction is missing '") + key + "'");
  return *it;
}

// Stored texts are texts; a stray null keeps the default, anything else its JSON text.
std::string text_of(const Json& v, const std::string& fallback) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return fallback;
  return v.dump();
}

// A missing key or null value keeps the field's current value, such as "Uncategorized" for
// category.
void take_text(const Json& j, const char* key, std::string& field) {
  auto it = j.find(key);
  if (it != j.end()) field = text_of(*it, field);
}

}  // namespace

Transaction Transaction::from_json(const Json& j, bool with_raw) {
  if (!j.is_object()) throw TypeError("transaction is not an object");
  Transaction t;
  t.id = text_of(required(j, "id"), "");
  t.date = text_of(required(j, "date"), "");
  t.vendor_raw = text_of(required(j, "vendor_raw"), "");
  t.vendor_key = text_of(required(j, "vendor_key"), "");
  const Json& amount = required(j, "amount");
  // A text amount such as "12.00" throws TypeError instead of being converted.
  if (!amount.is_number()) throw TypeError("transaction amount is not a number");
  t.amount = amount.get<double>();
  t.portal = text_of(required(j, "portal"), "");
  take_text(j, "account", t.account);
  take_text(j, "category", t.category);
  take_text(j, "subcategory", t.subcategory);
  take_text(j, "notes", t.notes);
  // A bool is taken as is, a nonzero number counts as true, and any non-empty string counts as
  // true; other types leave false.
  if (auto it = j.find("deleted"); it != j.end()) {
    if (it->is_boolean()) {
      t.deleted = it->get<bool>();
    } else if (it->is_number()) {
      t.deleted = it->get<double>() != 0;
    } else if (it->is_string()) {
      t.deleted = !it->get<std::string>().empty();
    }
  }
  take_text(j, "source_file", t.source_file);
  // With with_raw false, raw stays the empty object it starts as.
  if (auto it = j.find("raw"); with_raw && it != j.end()) t.raw = *it;
  take_text(j, "institution_name", t.institution_name);
  take_text(j, "account_last4", t.account_last4);
  return t;
}

}  // namespace dkt
