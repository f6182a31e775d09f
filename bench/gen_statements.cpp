// Writes a synthetic statement set: N rows spread over M months in M files, in one of the
// formats the importer reads (chase: institution CSV; generic: bank CSV with a preamble;
// plaid: raw aggregator files; plaid_changes: the same, and for each month a later file that
// lists every tenth transaction again with a new amount, and one removal file for every
// fiftieth). Deterministic for a given seed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

// Entries with %d take a store number; the others ignore the extra snprintf argument.
const char* kVendors[] = {
    "TIM HORTONS #%d TORONTO ON", "STARBUCKS STORE %d",     "LOBLAWS %d",
    "SHELL C%d CALGARY AB",       "AMAZON.CA MARKETPLACE",  "NETFLIX.COM",
    "UBER *TRIP %d",              "METRO #%d",              "SHOPPERS DRUG MART %d",
    "COSTCO WHOLESALE W%d",       "HYDRO ONE",              "ROGERS WIRELESS",
    "PRESTO FARE %d",             "CINEPLEX %d",            "SPOTIFY P%d",
    "BEST BUY #%d",               "CANADIAN TIRE %d",       "SOBEYS %d",
    "PETRO-CANADA %d",            "A&W RESTAURANT %d",      "LCBO/RAO #%d",
    "DOLLARAMA # %d",             "WINNERS %d",             "IKEA NORTH YORK",
    "APPLE.COM/BILL",             "FARM BOY %d",            "INDIGO %d",
    "SUBWAY %d",                  "PIZZA PIZZA %d",         "GOODLIFE FITNESS",
};

struct Args {
  std::string format = "chase";
  long rows = 100000;
  int months = 24;
  fs::path out = "bench-data";
  unsigned seed = 7;
};

constexpr char kUsage[] =
    "usage: dkt-gen-statements [--format chase|generic|plaid|plaid_changes] [--rows N]\n"
    "                          [--months M] [--out DIR] [--seed S]\n"
    "Writes N rows (default 100000) over M months (default 24) into DIR (default bench-data).\n";

bool asks_for_help(const std::string& arg) {
  return arg == "--help" || arg == "-h";
}

// Help is checked across all arguments first; the rest are read as flag and value pairs, so
// unknown flags are skipped, a trailing flag without a value is dropped, and bad numbers become 0.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    if (asks_for_help(argv[i])) {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--format") a.format = v;
    else if (k == "--rows") a.rows = std::atol(v.c_str());
    else if (k == "--months") a.months = std::atoi(v.c_str());
    else if (k == "--out") a.out = v;
    else if (k == "--seed") a.seed = static_cast<unsigned>(std::atoi(v.c_str()));
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  fs::create_directories(a.out);
  std::mt19937 rng(a.seed);
  // Upper bound is the table size minus one, worked out from sizeof, so adding a vendor needs no
  // other change.
  std::uniform_int_distribution<int> vendor(0, sizeof kVendors / sizeof *kVendors - 1);
  std::uniform_int_distribution<int> store(10, 9999);
  // 100 to 25000 cents, i.e. 1.00 to 250.00.
  std::uniform_int_distribution<int> cents(100, 25000);
  // Days stop at 28 so every month has them.
  std::uniform_int_distribution<int> day(1, 28);
  // The first rows % months files take one extra row, e.g. 100 rows over 24 months gives four
  // files of 5 and twenty of 4.
  const long per_file = a.rows / a.months;
  // Holds removal entries from all months and is written once, after the last month.
  std::string removed;
  for (int m = 0; m < a.months; ++m) {
    // Months run from 2023-01 onward, e.g. m = 13 gives 2024-02.
    int year = 2023 + m / 12, month = m % 12 + 1;
    long rows = per_file + (m < a.rows % a.months ? 1 : 0);
    char name[96];
    const bool changes = a.format == "plaid_changes";
    bool plaid = a.format == "plaid" || changes;
    // The changes format writes dashed dates without Z, the plain JSON format writes compact dates
    // with Z, and the CSV formats prefix the format name.
    if (changes)
      std::snprintf(name, sizeof name, "plaid_item%02d_%04d-%02d-01T000000.json", m, year, month);
    else if (plaid)
      std::snprintf(name, sizeof name, "plaid_item%02d_%04d%02d01T000000Z.json", m, year, month);
    else
      std::snprintf(name, sizeof name, "%s_%04d-%02d.csv", a.format.c_str(), year, month);
    FILE* f = std::fopen((a.out / name).c_str(), "w");
    // Exits with 1 and no message when a file cannot be opened.
    if (!f) return 1;
    if (a.format == "chase")
      std::fputs("Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n", f);
    else if (a.format == "generic")
      std::fputs("Northern Trust Bank\nAccount: Everyday Chequing 000123456789\n\n"
                 "Date,Description,Withdrawals,Deposits,Balance\n", f);
    else
      std::fprintf(f, "{\"item_id\": \"item%02d\", \"institution_name\": \"Test Bank\", "
                      "\"accounts\": [{\"account_id\": \"acc1\", \"name\": \"Chequing\", "
                      "\"mask\": \"1234\"}], \"added\": [",
                   m);
    // Running balance for the generic format, starting at 5000.
    double balance = 5000;
    // Starts empty for each month, so each later file lists only that month's changes.
    std::string modified;
    for (long r = 0; r < rows; ++r) {
      char desc[96];
      std::snprintf(desc, sizeof desc, kVendors[vendor(rng)], store(rng));
      int c = cents(rng);
      // Rows 0, 40, 80 and so on are income: a Payment with a positive amount for chase, the
      // deposit column for generic, and a negative amount in the JSON formats.
      bool income = r % 40 == 0;
      int d = day(rng);
      if (a.format == "chase") {
        std::fprintf(f, "%02d/%02d/%04d,%02d/%02d/%04d,%s,Shopping,%s,%s%d.%02d,\n", month, d, year,
                     month, d, year, desc, income ? "Payment" : "Sale", income ? "" : "-",
                     c / 100, c % 100);
      } else if (a.format == "generic") {
        // The balance moves before it is printed, so each row shows the balance after itself.
        balance += income ? c / 100.0 : -c / 100.0;
        char amount[32];
        std::snprintf(amount, sizeof amount, "%d.%02d", c / 100, c % 100);
        std::fprintf(f, "%04d-%02d-%02d,\"%s\",%s,%s,%.2f\n", year, month, d, desc,
                     income ? "" : amount, income ? amount : "", balance);
      } else {
        // One template serves both the added entry and its later copy, so the two carry the same
        // transaction id.
        const char* tx = "{\"transaction_id\": \"tx%02d_%ld\", \"account_id\": \"acc1\", "
                         "\"date\": \"%04d-%02d-%02d\", \"name\": \"%s\", \"merchant_name\": "
                         "null, \"amount\": %s%d.%02d, \"pending\": %s}";
        // A separator comes before every element except the first.
        std::fputs(r ? ", " : "", f);
        std::fprintf(f, tx, m, r, year, month, d, desc, income ? "-" : "", c / 100, c % 100,
                     changes && r % 10 == 0 ? "true" : "false");
        // The later copy adds one dollar and is no longer pending, e.g. c = 1234 gives 12.34 first
        // and 13.34 later.
        if (changes && r % 10 == 0) {
          char again[320];
          std::snprintf(again, sizeof again, tx, m, r, year, month, d, desc, income ? "-" : "",
                        c / 100 + 1, c % 100, "false");
          modified += (modified.empty() ? "" : ", ") + std::string(again);
        }
        // Rows 25, 75, 125 and so on; the id is built by hand with the same zero padding as
        // tx%02d_%ld.
        if (changes && r % 50 == 25) {
          removed += (removed.empty() ? "" : ", ") + std::string("{\"transaction_id\": \"tx") +
                     (m < 10 ? "0" : "") + std::to_string(m) + "_" + std::to_string(r) + "\"}";
        }
      }
    }
    // The JSON files close with empty modified and removed arrays, since the changes go in the
    // later files.
    if (plaid) std::fputs("], \"modified\": [], \"removed\": []}", f);
    std::fclose(f);
    if (changes) {
      // The later file is dated the 2nd, and its stem also names the removal file.
      std::snprintf(name, sizeof name, "plaid_item%02d_%04d-%02d-02T000000", m, year, month);
      const std::string stem = (a.out / name).string();
      FILE* later = std::fopen((stem + ".json").c_str(), "w");
      if (!later) return 1;
      std::fprintf(later,
                   "{\"item_id\": \"item%02d\", \"institution_name\": \"Test Bank\", "
                   "\"accounts\": [{\"account_id\": \"acc1\", \"name\": \"Chequing\", "
                   "\"mask\": \"1234\"}], \"added\": [], \"modified\": [%s]}",
                   m, modified.c_str());
      std::fclose(later);
      // Only the last month writes the removal file, and it carries the ids gathered from every
      // month.
      if (m + 1 == a.months) {
        FILE* gone = std::fopen((stem + ".removed.json").c_str(), "w");
        if (!gone) return 1;
        std::fprintf(gone, "{\"item_id\": \"item%02d\", \"removed\": [%s]}", m,
                     removed.c_str());
        std::fclose(gone);
      }
    }
  }
  std::printf("wrote %ld rows in %d %s files under %s\n", a.rows, a.months, a.format.c_str(),
              a.out.c_str());
  return 0;
}
