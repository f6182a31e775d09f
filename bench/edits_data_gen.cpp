// Writes a synthetic data folder for the edits benchmark: the taxonomy, a vendor cache and
// <months> month documents of <per_month> transactions each, ending with 2025-12.
// Usage: edits_data_gen <data-dir> <months> <per_month>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A top-level category and its subcategory names, all pointing at string literals, so the table
// owns no memory.
struct Category {
  const char* name;
  std::vector<const char*> subs;
};

// The taxonomy both written to categories.json and drawn from for every transaction; the entry
// named Income is found by comparing its name as text, and it alone yields negative amounts and
// the kind income.
const std::vector<Category> kCategories = {
    {"Groceries", {"Supermarket", "Bakery", "Butcher"}},
    {"Restaurants", {"Coffee Shop", "Fast Food", "Dining"}},
    {"Shopping", {"Online", "Clothing", "Electronics"}},
    {"Transport", {"Fuel", "Transit", "Parking"}},
    {"Utilities", {"Electricity", "Internet", "Phone"}},
    {"Income", {"Salary", "Refund"}},
};

// Shared state of the one random stream; every draw in the program comes from it in a fixed order,
// so the same arguments always give the same files, and it must not start at zero because xorshift
// maps zero to zero.
uint64_t state = 0x9e3779b97f4a7c15ULL;
// A 64-bit xorshift with shifts 13, 7 and 17; adding or moving any call site shifts every later
// draw.
uint64_t next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::string money(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Rounds through the printed text, so the stored double is the one that reads back from money's
// output, e.g. 12.3 prints "12.30" and reads back as 12.3.
double round2(double v) {
  return std::strtod(money(v).c_str(), nullptr);
}

// A money value as the sidecars store it: the shortest digits of its two-decimal double, and
// ".0" on whole numbers.
std::string number(double v) {
  char buf[64];
  // Fixed format with no precision prints the shortest digits that read back the same value, e.g.
  // 12.5 gives "12.5".
  auto r = std::to_chars(buf, buf + sizeof buf, round2(v), std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // A whole amount prints as "40", so ".0" keeps it looking like a float: "40.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Builds the whole month document in one string and writes it once; the summary totals build up in
// the same loop that emits each transaction, so they always agree with it.
void write_month(const fs::path& file, int year, int month, int count) {
  char key[8];
  std::snprintf(key, sizeof key, "%04d-%02d", year, month);
  std::string out = "{\n  \"month\": \"" + std::string(key) + "\",\n";
  out +=
      "  \"files_seen\": [\n    {\n      \"file\": \"statement.csv\",\n"
      "      \"portal\": \"bmo_chq_csv\"\n    }\n  ],\n";
  out += "  \"unknown_portal_files\": [],\n  \"transactions\": [\n";
  double income = 0, expense = 0;
  // Vectors rather than maps, so the summary keys keep the order in which each category first
  // appeared.
  std::vector<std::pair<std::string, double>> by_cat, by_sub;
  // Linear search that adds into an existing key; income never reaches it, so there are at most
  // five category keys and fifteen subcategory keys.
  auto add = [](std::vector<std::pair<std::string, double>>& v, const std::string& k, double a) {
    for (auto& e : v)
      if (e.first == k) return void(e.second += a);
    v.emplace_back(k, a);
  };
  for (int i = 0; i < count; ++i) {
    const Category& cat = kCategories[next() % kCategories.size()];
    const char* sub = cat.subs[next() % cat.subs.size()];
    bool in = std::string(cat.name) == "Income";
    // Draws 1 to 50000 cents, i.e. 0.01 to 500.00, negated for Income; e.g. a draw leaving 12344
    // gives 12345 / 100 = 123.45.
    double amount = round2((in ? -1.0 : 1.0) * static_cast<double>(next() % 50000 + 1) / 100.0);
    char date[16], id[40], vendor[32];
    // Days 1 to 28 exist in every month, so no date is invalid.
    std::snprintf(date, sizeof date, "%s-%02d", key, static_cast<int>(next() % 28 + 1));
    std::snprintf(id, sizeof id, "bmo_%016llx", static_cast<unsigned long long>(next()));
    std::snprintf(vendor, sizeof vendor, "vendor %03d", static_cast<int>(next() % 300));
    // vendor + 7 skips the seven characters of "vendor ", so "vendor 042" gives "VENDOR 042 #1234
    // ON".
    std::string vendor_raw = "VENDOR " + std::string(vendor + 7) + " #1234 ON";
    // A negative amount is income and is added to income_total as a positive sum; only expenses
    // are grouped by category.
    if (amount < 0) {
      income -= amount;
    } else {
      expense += amount;
      add(by_cat, cat.name, amount);
      add(by_sub, std::string(cat.name) + " / " + sub, amount);
    }
    // The comma is left off the last element so the array stays valid JSON.
    out += "    {\n      \"id\": \"" + std::string(id) + "\",\n      \"date\": \"" + date +
           "\",\n      \"vendor_raw\": \"" + vendor_raw + "\",\n      \"vendor_key\": \"" + vendor +
           "\",\n      \"amount\": " + number(amount) +
           ",\n      \"portal\": \"bmo\",\n      \"account\": \"BMO Chequing\",\n"
           "      \"category\": \"" +
           cat.name + "\",\n      \"subcategory\": \"" + sub +
           "\",\n      \"notes\": \"\",\n      \"deleted\": false,\n"
           "      \"source_file\": \"statement.csv\",\n      \"raw\": {\n"
           "        \"Date\": \"" +
           date + "\",\n        \"Description\": \"" + vendor_raw + "\",\n        \"Amount\": \"" +
           money(amount) +
           "\"\n      },\n      \"institution_name\": \"BMO\",\n"
           "      \"account_last4\": \"7610\"\n    }" +
           (i + 1 < count ? ",\n" : "\n");
  }
  out += "  ],\n  \"reconciliation\": [],\n  \"summary\": {\n";
  out += "    \"income_total\": " + number(income) + ",\n    \"expense_total\": " + number(expense);
  // Both groups share one loop, and the pointer comparison picks the key name.
  for (auto* group : {&by_cat, &by_sub}) {
    out += std::string(",\n    \"") + (group == &by_cat ? "by_category" : "by_subcategory") +
           "\": {\n";
    for (size_t i = 0; i < group->size(); ++i)
      out += "      \"" + (*group)[i].first + "\": " + number((*group)[i].second) +
             (i + 1 < group->size() ? ",\n" : "\n");
    out += "    }";
  }
  out += ",\n    \"transaction_count\": " + std::to_string(count) + "\n  }\n}";
  // Binary mode keeps the text exact, and the temporary stream flushes and closes at the end of
  // the statement.
  std::ofstream(file, std::ios::binary) << out;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: dkt-gen-edits-data DATA_DIR MONTHS PER_MONTH\n";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  fs::path data = argv[1];
  // atoi gives 0 for text that is not a number; zero months writes no month files, and zero per
  // month writes empty transaction arrays.
  int months = std::atoi(argv[2]), per_month = std::atoi(argv[3]);
  fs::create_directories(data / "processed");

  std::string cats =
      "{\n  \"_meta\": {\n    \"version\": 1,\n    \"notes\": \"bench\"\n  },\n"
      "  \"categories\": [\n";
  for (size_t i = 0; i < kCategories.size(); ++i) {
    const Category& c = kCategories[i];
    cats += "    {\n      \"name\": \"" + std::string(c.name) + "\",\n      \"kind\": \"" +
            (std::string(c.name) == "Income" ? "income" : "expense") +
            "\",\n      \"subcategories\": [";
    for (size_t j = 0; j < c.subs.size(); ++j)
      cats += std::string(j ? ", " : "") + "\"" + c.subs[j] + "\"";
    cats += std::string("]\n    }") + (i + 1 < kCategories.size() ? ",\n" : "\n");
  }
  std::ofstream(data / "categories.json", std::ios::binary) << cats << "  ]\n}";

  std::string cache =
      "{\n  \"_meta\": {\n    \"version\": 1,\n    \"notes\": \"bench\"\n  },\n"
      "  \"vendors\": {\n";
  // One entry for each of the 300 keys write_month can draw from next() % 300, all seeded as
  // Shopping / Online.
  for (int v = 0; v < 300; ++v) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "    \"vendor %03d\": {\n      \"category\": \"Shopping\",\n"
                  "      \"subcategory\": \"Online\",\n      \"source\": \"seed\"\n    }%s\n",
                  v, v + 1 < 300 ? "," : "");
    cache += line;
  }
  std::ofstream(data / "category_cache.json", std::ios::binary) << cache << "  }\n}";

  // Months counted back from 2025-12 so the latest is always the same.
  for (int m = 0; m < months; ++m) {
    // Counts months from year 0, where 2025 * 12 + 11 is December 2025; e.g. with 3 months, m = 0
    // gives 24309, i.e. 2025-10, and m = 2 gives 2025-12.
    int index = 2025 * 12 + 11 - (months - 1 - m);
    char name[16];
    std::snprintf(name, sizeof name, "%04d-%02d.json", index / 12, index % 12 + 1);
    write_month(data / "processed" / name, index / 12, index % 12 + 1, per_month);
  }
  return 0;
}
