/*
 * Shared helpers for the processing code: transaction records with hashed ids, the data folder
 * layout, JSON file reading and atomic writing, and cleanup of the raw text that bank exports
 * carry (vendor names, transfer detection, dates, amounts, encodings, last four digits).
 * Transaction::to_json lays out fifteen fields in a fixed order, and from_json reads them back,
 * requiring six of them and tolerating absent or null optional ones. data_paths resolves the
 * folder once, from DKT_DATA_DIR or beside the executable, unless init_data_paths has set it.
 * read_bytes feeds both the strict read_json_text and the lenient read_text_smart. The vendor and
 * transfer tests keep per-thread memos of their answers.
 */
#include "processing/common.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "processing/json/parse.hpp"
#include "processing/json/pretty.hpp"
#include "processing/text/regex.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

using text::Regex;

// ---- Transaction -----------------------------------------------------------------------

std::string Transaction::make_id(std::string_view portal, std::string_view account,
                                 std::string_view date, double amount, std::string_view text) {
  // The hashed key is portal|account|date|amount to two decimals|text, so the same inputs always
  // give the same id, and amounts that differ by less than a rounding to cents share one.
  std::string key;
  // The extra 24 bytes leave room for the four separators and the printed amount.
  key.reserve(portal.size() + account.size() + date.size() + text.size() + 24);
  key.append(portal).append("|").append(account).append("|").append(date).append("|");
  key.append(fixed2(amount)).append("|").append(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: an implicit fetch on every call costs as much as the hashing of a row.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_Digest(key.data(), key.size(), digest, &len, sha1, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out(portal);
  out += '_';
  // Only the first 8 digest bytes are used, giving the portal, an underscore and 16 lowercase hex
  // digits.
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

// The lvalue overload copies the record and hands the copy to the rvalue overload, so the original
// keeps its strings.
Json Transaction::to_json() const& {
  return Transaction(*this).to_json();
}

// The string fields and raw are moved out, so the object must not be read afterwards for those
// fields.
Json Transaction::to_json() && {
  Json j = Json::object();
  // Straight into the member list: the keys are known to be new and in order.
  auto& members = j.get_ref<Json::object_t&>();
  // Reserves exactly the fifteen members appended below; adding a field means raising this count
  // and keeping from_json in step.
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

// Throws KeyError naming the key when it is absent; a present null still passes and is handled by
// text_of.
const Json& required(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw KeyError(std::string("transaction is missing '") + key + "'");
  return *it;
}

// Stored texts are texts; a stray null keeps the default, anything else its JSON text.
std::string text_of(const Json& v, const std::string& fallback) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return fallback;
  // Numbers and booleans become their JSON text, e.g. 42 becomes "42" and true becomes "true".
  return v.dump();
}

// An absent key leaves the field unchanged, and a null keeps it too because the current value is
// passed as the fallback.
void take_text(const Json& j, const char* key, std::string& field) {
  auto it = j.find(key);
  if (it != j.end()) field = text_of(*it, field);
}

}  // namespace

// Requires id, date, vendor_raw, vendor_key, amount and portal; the amount must be a JSON number,
// and a null in the required text fields becomes an empty string.
Transaction Transaction::from_json(const Json& j, bool with_raw) {
  if (!j.is_object()) throw TypeError("transaction is not an object");
  Transaction t;
  t.id = text_of(required(j, "id"), "");
  t.date = text_of(required(j, "date"), "");
  t.vendor_raw = text_of(required(j, "vendor_raw"), "");
  t.vendor_key = text_of(required(j, "vendor_key"), "");
  const Json& amount = required(j, "amount");
  if (!amount.is_number()) throw TypeError("transaction amount is not a number");
  t.amount = amount.get<double>();
  t.portal = text_of(required(j, "portal"), "");
  take_text(j, "account", t.account);
  take_text(j, "category", t.category);
  take_text(j, "subcategory", t.subcategory);
  take_text(j, "notes", t.notes);
  // deleted accepts a boolean, a number (nonzero is true) or a string (non-empty is true); any
  // other type keeps the default.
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
  // With with_raw false the raw object is not copied, which spares the cost for callers that never
  // read it.
  if (auto it = j.find("raw"); with_raw && it != j.end()) t.raw = *it;
  take_text(j, "institution_name", t.institution_name);
  take_text(j, "account_last4", t.account_last4);
  return t;
}

// ---- data paths --------------------------------------------------------------------------

DataPaths DataPaths::under(const fs::path& data) {
  // Only joins names under the data folder; nothing here checks that the paths exist.
  DataPaths p;
  p.data = data;
  p.raw = data / "raw";
  p.processed = data / "processed";
  p.categories_file = data / "categories.json";
  p.cache_file = data / "category_cache.json";
  p.portals_file = data / "portals.json";
  p.bundle_file = data / "dashboard_data.json";
  p.queue_file = data / "unknown_vendors_queue.json";
  return p;
}

namespace {

// A function-local static, so the slot is built on first use and stays empty until data_paths or
// init_data_paths fills it.
std::optional<DataPaths>& paths_slot() {
  static std::optional<DataPaths> slot;
  return slot;
}

// The executable's grandparent folder plus data, e.g. /opt/app/bin/tool gives /opt/app/data; when
// /proc/self/exe cannot be resolved it falls back to the relative path data.
fs::path default_data_dir() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fs::path("data");
  return exe.parent_path().parent_path() / "data";
}

}  // namespace

// The first call fixes the folder: an empty DKT_DATA_DIR counts as unset, and later changes to the
// variable are not seen.
const DataPaths& data_paths() {
  auto& slot = paths_slot();
  if (!slot) {
    const char* env = std::getenv("DKT_DATA_DIR");
    slot = DataPaths::under(env && *env ? fs::path(env) : default_data_dir());
  }
  return *slot;
}

// Replaces whatever the slot holds, so later data_paths calls return these paths.
void init_data_paths(const fs::path& data) {
  paths_slot() = DataPaths::under(data);
}

// ---- JSON files --------------------------------------------------------------------------

namespace {

// Builds text of the form [Errno 2] No such file or directory: 'path', with the path passed
// through quoted.
std::string os_message(int err, const fs::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
         dkt::quoted(path.string());
}

// A missing file raises FileNotFoundError and any other open failure raises OSError, each with the
// errno text.
std::string read_bytes(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int err = errno;
    if (err == ENOENT) throw FileNotFoundError(os_message(err, path));
    throw OSError(os_message(err, path));
  }
  // Straight into the text at the size the file has, then on in case it grew.
  std::string data;
  struct stat st;
  // The size is 0 when fstat fails or reports nothing, as for pipes, and then the loop below reads
  // the whole stream.
  size_t size = fstat(fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  data.resize(size);
  size_t got = size > 0 ? std::fread(data.data(), 1, size, f) : 0;
  data.resize(got);
  // Reading on is needed only when the first read filled the expected size; a short read already
  // means end of file or an error.
  if (got == size) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  }
  bool failed = std::ferror(f);
  // errno is captured before fclose can overwrite it, and EIO is used when the read failed without
  // setting it.
  int err = errno;
  std::fclose(f);
  if (failed) throw OSError(os_message(err == 0 ? EIO : err, path));
  return data;
}

}  // namespace

// Rejects bytes that are not valid UTF-8 and a leading UTF-8 byte order mark, each with a decode
// error, instead of parsing them.
std::string read_json_text(const fs::path& path) {
  std::string data = read_bytes(path);
  if (!text::valid_utf8(data))
    throw UnicodeDecodeError("'utf-8' codec can't decode " + dkt::quoted(path.filename().string()));
  if (data.rfind("\xEF\xBB\xBF", 0) == 0)
    throw JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
  return data;
}

Json load_json(const fs::path& path) {
  return parse_json(read_json_text(path));
}

std::string pretty_json(const Json& value) {
  std::string out;
  append_pretty(out, value);
  return out;
}

void save_json(const fs::path& path, const Json& value) {
  write_text_atomic(path, pretty_json(value));
}

// Writes to path plus .tmp and then renames it over the target, so a reader sees either the old
// file or the complete new one; parent folders are created first.
void write_text_atomic(const fs::path& path, const std::string& body) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw OSError(os_message(errno, tmp));
  size_t written = std::fwrite(body.data(), 1, body.size(), f);
  int err = errno;
  // fflush before fclose makes buffered write errors show up here, with errno taken at the first
  // failure.
  bool ok = written == body.size() && std::fflush(f) == 0;
  if (!ok) err = errno;
  // A failing fclose counts only when all earlier steps succeeded, so the first errno is the one
  // reported.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw OSError(os_message(err == 0 ? EIO : err, tmp));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(os_message(errno, path));
}

// ---- text helpers ------------------------------------------------------------------------

namespace {

// ASCII letters are checked directly; other code points count as letters when their Unicode
// general category is one of the five letter categories.
bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// Statements repeat their descriptions; both tests below are pure, so remember answers.
template <typename Value>
class Memo {
 public:
  // The key is copied into a std::string for the lookup; once 65536 entries are stored the whole
  // map is cleared rather than evicting one, which bounds memory but invalidates earlier
  // references, so callers copy the result at once.
  template <typename Fn>
  const Value& get(std::string_view key, Fn compute) {
    if (auto it = map_.find(std::string(key)); it != map_.end()) return it->second;
    if (map_.size() >= 65536) map_.clear();
    return map_.emplace(std::string(key), compute(key)).first->second;
  }

 private:
  std::unordered_map<std::string, Value> map_;
};

std::string normalize_vendor_uncached(std::string_view description);
bool is_transfer_uncached(std::string_view description);

}  // namespace

// Empty text returns at once; the memo is thread_local, so threads never share it and need no
// locking.
std::string normalize_vendor(std::string_view description) {
  if (description.empty()) return "";
  thread_local Memo<std::string> memo;
  return memo.get(description, normalize_vendor_uncached);
}

bool is_inter_portal_transfer(std::string_view description) {
  if (description.empty()) return false;
  thread_local Memo<bool> memo;
  return memo.get(description, is_transfer_uncached);
}

namespace {

// Decomposes with NFKD, uppercases, replaces the noise patterns with spaces in this order,
// collapses whitespace, lowercases, then drops one-character pieces that are not letters; e.g.
// "TIM HORTONS #1234 OTTAWA ON" loses 1234 to the digit rule, ON to the province rule, and the
// leftover # at the end, giving "tim hortons ottawa".
std::string normalize_vendor_uncached(std::string_view description) {
  static const Regex noise[] = {
      Regex(R"(\b\d{2,}\b)"),
      Regex(R"(#\S+)"),
      Regex(R"(\bON\b|\bQC\b|\bAB\b|\bBC\b)"),
      Regex(R"(\bCA\b|\bUSA\b|\bUS\b)"),
      Regex(R"(\b(POS|PURCHASE|DEBIT|CREDIT|PAYMENT|FEE|INT)\b)"),
      Regex(R"(\bWWW\.\S+)"),
      Regex(R"(https?://\S+)", Regex::IgnoreCase),
      Regex(R"(\*+)"),
  };
  static const Regex spaces(R"(\s+)");
  std::string s = text::to_upper(text::nfkd(description));
  for (const auto& re : noise) s = re.replace_all(s, " ");
  s = text::to_lower(text::trim(spaces.replace_all(s, " ")));
  std::string out;
  size_t pos = 0;
  // The bound includes s.size() so the piece after the last space is also handled; an empty s
  // yields one empty piece, which is skipped.
  while (pos <= s.size()) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) sp = s.size();
    std::string_view piece(s.data() + pos, sp - pos);
    size_t i = 0;
    bool keep = false;
    if (!piece.empty()) {
      char32_t first = text::next_cp(piece, i);
      // A piece stays when it has more than one code point or its single code point is a letter,
      // so "a" stays while a lone "7" or "-" is dropped.
      keep = i < piece.size() || is_letter(first);
    }
    if (keep) {
      if (!out.empty()) out += ' ';
      out.append(piece);
    }
    pos = sp + 1;
  }
  return out;
}

// Matches the lowercased description against one alternation of patterns that are all written in
// lowercase; e.g. "PAYPAL TRANSFER" matches the paypal rule, while "AMAZON.CA MARKETPLACE" passes
// the word filter and then fails the regex.
bool is_transfer_uncached(std::string_view description) {
  static const char* cards =
      R"((mastercard|paypal|amazon|instacart|visa|amex|american express|capital ?one|chase|rbc visa|td visa))";
  static const Regex any(
      std::string(R"(\bpaypal\b.*\b(payment|transfer|withdraw|topup)\b)") +
      R"(|\b(payment|transfer|withdraw|topup)\b.*\bpaypal\b)" +
      R"(|\binstacart\b.*\b(payment|charge)\b)" +
      R"(|\bamazon\b.*\b(gift card reload|reload|prime balance)\b)" +
      R"(|\bcredit card payment\b)" + R"(|\bcc payment\b)" +
      R"(|\bonline payment\b.*\bmastercard\b)" + R"(|\bpayment to\b.*\b)" + cards + R"(\b)" +
      R"(|\btransfer to\b.*\b)" + cards + R"(\b)" +
      R"(|\btransfer from\b.*\b(chequing|savings)\b.*\b(mastercard|visa|amex|credit card)\b)" +
      R"(|\b(visa|mastercard|amex)\s+payment\b)" + R"(|\binternet banking transfer\b)" +
      R"(|\bautomatic payment received - thank you\b)" + R"(|\bonline payment\b.*\bthank you\b)" +
      R"(|\bpayment\b.*\bthank you\b)" + R"(|\bautomatic\s+(payment|pymt)\s+received\b)" +
      R"(|\bonline transfer.*\btf\b)");
  // Every pattern needs one of these words, so most descriptions skip the regex.
  const std::string lower = text::to_lower(description);
  static const std::string_view needs[] = {"pay",       "transfer", "withdraw", "topup",
                                           "instacart", "amazon",   "pymt"};
  bool candidate = false;
  for (auto word : needs) candidate = candidate || lower.find(word) != std::string::npos;
  // The regex runs only when one of the words above occurs, and search looks for a match anywhere
  // in the text.
  return candidate && any.search(lower);
}

}  // namespace

// Collects every decimal digit code point, non-ASCII digits included, and joins the last four in
// their original bytes; e.g. "Card 5191-2300-1234-5678" gives "5678", while text with fewer than
// four digits, such as "Acct 12 3", gives "".
std::string extract_last4(std::string_view s) {
  std::vector<std::string_view> digits;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t cp = text::next_cp(s, i);
    bool digit = cp < 0x80
                     ? (cp >= '0' && cp <= '9')
                     : utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
    if (digit) digits.push_back(s.substr(at, i - at));
  }
  if (digits.size() < 4) return "";
  std::string out;
  for (size_t k = digits.size() - 4; k < digits.size(); ++k) out.append(digits[k]);
  return out;
}

namespace {

const char* kMonthAbbr[] = {"jan", "feb", "mar", "apr", "may", "jun",
                            "jul", "aug", "sep", "oct", "nov", "dec"};
const char* kMonthFull[] = {"january", "february", "march",     "april",   "may",      "june",
                            "july",    "august",   "september", "october", "november", "december"};

// Lowercases ASCII letters and needs an exact match, so "Sept" finds nothing; 0 means no match,
// which callers read as false.
int month_from_name(const std::string& name, bool full) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int m = 0; m < 12; ++m)
    if (lower == (full ? kMonthFull[m] : kMonthAbbr[m])) return m + 1;
  return 0;
}

// year_month_day::ok rejects impossible days such as 2023-02-29, and the year range keeps the
// output at four digits.
std::optional<std::string> make_day(int y, int m, int d) {
  using namespace std::chrono;
  if (y < 1 || y > 9999) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return std::string(buf);
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Thousands grouped with a no-break, narrow no-break or thin space or an apostrophe, as
// European exports write them ("2 026,41", "11'373.94"): the mark goes only where it stands
// between two digits.
std::string drop_digit_grouping(const std::string& s) {
  static const std::string_view marks[] = {"\xC2\xA0", "\xE2\x80\xAF", "\xE2\x80\x89", "'",
                                           "\xE2\x80\x99"};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool grouping = false;
    // A mark is dropped only when the last character already written is a digit and a digit
    // follows the mark, e.g. "11'373.94" becomes "11373.94", while a leading "'5" stays as it is.
    if (!out.empty() && is_ascii_digit(out.back())) {
      for (std::string_view mark : marks) {
        const size_t next = i + mark.size();
        if (s.compare(i, mark.size(), mark) == 0 && next < s.size() && is_ascii_digit(s[next])) {
          i = next;
          grouping = true;
          break;
        }
      }
    }
    if (!grouping) out += s[i++];
  }
  return out;
}

}  // namespace

// Tries each format in this order on trimmed, all-ASCII text and takes the first that matches the
// whole string and forms a real day; otherwise it throws ValueError.
std::string parse_date(std::string_view input) {
  std::string s = text::trim(input);
  static const Regex iso(R"((\d{4})-(\d{1,2})-(\d{1,2}))");
  static const Regex slash(R"((\d{1,2})/(\d{1,2})/(\d{4}))");
  static const Regex compact(R"((\d{4})(\d{2})(\d{2}))");
  static const Regex abbr(R"(([A-Za-z]{3})\s+(\d{1,2}),\s+(\d{4}))");
  static const Regex full(R"(([A-Za-z]+)\s+(\d{1,2}),\s+(\d{4}))");
  static const Regex dashed(R"((\d{1,2})-([A-Za-z]{3})-(\d{4}))");
  // The groups hold at most four digits, so stoi cannot overflow.
  auto num = [](const text::Match& m, size_t g) { return std::stoi(*m.group(g)); };
  auto ascii = [](const std::string& t) {
    for (char c : t)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  };
  if (ascii(s)) {
    std::optional<std::string> day;
    if (auto m = iso.full_match(s)) day = make_day(num(*m, 1), num(*m, 2), num(*m, 3));
    if (!day)
      if (auto m = slash.full_match(s)) {
        // Month first, then day first: "03/04/2024" gives 2024-03-04, while "25/12/2024" has no
        // month 25 and so becomes 2024-12-25.
        day = make_day(num(*m, 3), num(*m, 1), num(*m, 2));
        if (!day) day = make_day(num(*m, 3), num(*m, 2), num(*m, 1));
      }
    if (!day)
      if (auto m = compact.full_match(s)) day = make_day(num(*m, 1), num(*m, 2), num(*m, 3));
    if (!day)
      if (auto m = abbr.full_match(s))
        if (int mo = month_from_name(*m->group(1), false))
          day = make_day(num(*m, 3), mo, num(*m, 2));
    if (!day)
      if (auto m = full.full_match(s))
        if (int mo = month_from_name(*m->group(1), true))
          day = make_day(num(*m, 3), mo, num(*m, 2));
    if (!day)
      if (auto m = dashed.full_match(s))
        if (int mo = month_from_name(*m->group(2), false))
          day = make_day(num(*m, 3), mo, num(*m, 1));
    if (day) return *day;
  }
  throw ValueError("Unrecognized date: " + dkt::quoted(s));
}

// Takes the first seven code points, e.g. "2024-01-31" gives "2024-01".
std::string month_key(std::string_view date) {
  return text::cp_prefix(date, 7);
}

// Uses the given day, or today's local date when none is given; only the year and month matter,
// and January wraps, e.g. 2024-01-15 gives "2023-12".
std::string previous_month(std::optional<std::chrono::year_month_day> day) {
  using namespace std::chrono;
  year_month_day d;
  if (day) {
    d = *day;
  } else {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    d = year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  }
  int y = static_cast<int>(d.year());
  unsigned m = static_cast<unsigned>(d.month());
  if (m == 1) {
    y -= 1;
    m = 12;
  } else {
    m -= 1;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u", y, m);
  return buf;
}

// Trailing CR, surrounding parentheses and a trailing minus each set the sign to negative rather
// than flipping it; empty or unparseable text gives 0.0; e.g. "(1,234.56)" becomes "1,234.56",
// then 1234.56, and returns -1234.56.
double parse_amount(std::string_view input) {
  std::string s = text::trim(input);
  if (s.empty()) return 0.0;
  bool negative = false;
  auto ends_with = [](const std::string& t, std::string_view suf) {
    return t.size() >= suf.size() && t.compare(t.size() - suf.size(), suf.size(), suf) == 0;
  };
  if (ends_with(s, "CR") || ends_with(s, "cr")) {
    negative = true;
    s = text::trim(s.substr(0, s.size() - 2));
  }
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    negative = true;
    s = text::trim(s.substr(1, s.size() - 2));
  }
  if (!s.empty() && s.back() == '-') {
    negative = true;
    s = text::trim(s.substr(0, s.size() - 1));
  }
  static const Regex code(R"(\b([A-Z]{3})\b)", Regex::IgnoreCase);
  bool letters = false;
  // Bytes of 0x80 or above count too, so text carrying a currency symbol also has three-letter
  // words such as USD removed.
  for (unsigned char c : s) letters = letters || c >= 0x80 || std::isalpha(c);
  if (letters) s = text::trim(code.replace_all(s, ""));
  for (std::string_view sym : {"$", "£", "€", "¥"}) {
    for (size_t at; (at = s.find(sym)) != std::string::npos;) s.erase(at, sym.size());
  }
  s = drop_digit_grouping(text::trim(s));
  static const Regex euro_grouped(R"(\d+\.\d{3,}.*,\d{1,2}$)");
  static const Regex comma_tail(R"(,\d{1,2}$)");
  // A dot group of three or more digits before a final comma with one or two digits, or a comma
  // with no dot and a short comma tail, means decimal comma: "1.234,56" gives 1234.56 and "12,5"
  // gives 12.5, while "1,234" stays 1234.
  bool european =
      euro_grouped.search(s) || (s.find(',') != std::string::npos &&
                                 s.find('.') == std::string::npos && comma_tail.search(s));
  std::string cleaned;
  for (char c : s) {
    if (c == ' ') continue;
    if (european) {
      if (c == '.') continue;
      cleaned += c == ',' ? '.' : c;
    } else if (c != ',') {
      cleaned += c;
    }
  }
  cleaned = text::trim(cleaned);
  static const Regex number(R"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");
  // The whole cleaned text must be one number, so leftovers such as "N/A" give 0.0 rather than a
  // partial parse.
  if (!number.full_match(cleaned)) return 0.0;
  double v = std::strtod(cleaned.c_str(), nullptr);
  return negative ? -v : v;
}

// Numbers pass through, strings go through the text parser, and null or any other JSON type gives
// 0.0.
double parse_amount(const Json& value) {
  if (value.is_null()) return 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_amount(value.get_ref<const std::string&>());
  return 0.0;
}

// Valid UTF-8 is kept, minus a leading byte order mark; other bytes are decoded one per byte,
// after which CR and CRLF both become LF, e.g. "a\r\nb\rc" gives "a\nb\nc".
std::string read_text_smart(const fs::path& path) {
  std::string bytes = read_bytes(path);
  std::string textv;
  if (text::valid_utf8(bytes)) {
    textv = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : std::move(bytes);
  } else {
    // Windows-1252 for 0x80..0x9F; its five holes send the whole file to Latin-1.
    static const char32_t cp1252[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    // A single byte landing in a hole makes every byte of 0x80 or above map to the code point of
    // the same value.
    bool holes = false;
    for (unsigned char c : bytes)
      if (c >= 0x80 && c < 0xA0 && cp1252[c - 0x80] == 0) holes = true;
    // The extra eighth leaves room for bytes that grow into multi-byte UTF-8.
    textv.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        textv += static_cast<char>(c);
      } else if (c < 0xA0 && !holes) {
        text::append_cp(textv, cp1252[c - 0x80]);
      } else {
        text::append_cp(textv, c);
      }
    }
  }
  // Text without CR is returned as it is, with no second copy.
  if (textv.find('\r') == std::string::npos) return textv;
  std::string out;
  out.reserve(textv.size());
  for (size_t i = 0; i < textv.size(); ++i) {
    if (textv[i] == '\r') {
      out += '\n';
      if (i + 1 < textv.size() && textv[i + 1] == '\n') ++i;
    } else {
      out += textv[i];
    }
  }
  return out;
}

// Quotes with double quotes only when the text has a single quote and no double quote, otherwise
// with single quotes; it escapes the backslash and the chosen quote, writes \n, \r and \t, and
// escapes other unprintable or non-ASCII space code points by size, e.g. a no-break space becomes
// \xa0.
std::string quoted(std::string_view input) {
  std::string s = text::sanitize_utf8(input);
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t cp = text::next_cp(s, i);
    if (cp == '\\' || cp == static_cast<char32_t>(q)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      bool printable;
      if (cp < 0x80) {
        printable = cp >= 0x20 && cp < 0x7F;
      } else {
        auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
        printable = !(cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
                      cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CO ||
                      cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
                      cat == UTF8PROC_CATEGORY_ZP || cat == UTF8PROC_CATEGORY_ZS);
      }
      if (printable) {
        out.append(s, at, i - at);
      } else {
        char buf[16];
        if (cp < 0x100)
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        else if (cp < 0x10000)
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        else
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
        out += buf;
      }
    }
  }
  out += q;
  return out;
}

double round2(double value) {
  // 400 bytes hold the largest finite double in fixed notation with two decimals; round2 rounds
  // the exact binary value, so 2.675 gives 2.67 because it is stored just below the half.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  double out = 0;
  std::from_chars(buf, r.ptr, out);
  return out;
}

// to_chars rounds the exact binary value, halves to even, as printf does.
std::string fixed2(double value) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

// Local calendar date as YYYY-MM-DD, taken from the process time zone.
std::string today_local() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace dkt
