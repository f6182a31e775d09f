// Detection plus loading of a synthetic statement export: rows per second through load_any,
// the sink only counting (no pipeline, no JSON writing). CPU time is printed beside wall
// time, since a shared machine stretches the latter. The export is BMO's unless named.
//   build/bin/loaders_bench [rows] [bmo|chase|generic]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include "processing/loaders/detect.hpp"

namespace {

// rng() % 10 in both writers relies on there being exactly ten entries.
const char* const kVendors[] = {"TIM HORTONS #%d OTTAWA ON",
                                "STARBUCKS %d TORONTO ON",
                                "LOBLAWS %d",
                                "SHELL C%d CALGARY AB",
                                "AMZN MKTP CA*%d",
                                "NETFLIX.COM",
                                "UBER *TRIP %d",
                                "METRO %d MONTREAL QC",
                                "PAYROLL DEPOSIT ACME CORP",
                                "HYDRO OTTAWA BILL %d"};

// A fixed seed writes the same rows on every run: a preamble line, a blank line, then the header
// and one row per transaction.
void write_bmo_csv(std::ofstream& out, int rows) {
  std::mt19937 rng(42);
  out << "Following data is valid as of 20240131102233 (Year/Month/Day/Hour/Minute/Second)\n\n"
      << "First Bank Card,Transaction Type,Date Posted, Transaction Amount,Description\n";
  char description[64];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(description, sizeof description, kVendors[rng() % 10],
                  static_cast<int>(rng() % 400 + 100));
    const bool credit = rng() % 8 == 0;
    // Roughly one row in eight is a credit; amounts run from 0 to 199.99, negative for debits,
    // e.g. 12345 gives -123.45.
    const double amount = (rng() % 20000) / 100.0 * (credit ? 1 : -1);
    // The day is 10 to 28, so the date always has eight digits.
    out << "'5191230012345678," << (credit ? "CREDIT" : "DEBIT") << ",202401"
        << (10 + static_cast<int>(rng() % 19)) << ',' << amount << ',' << description << '\n';
  }
}

// A card export as Chase writes it (`chase`), or the same rows under a header no institution
// claims (`generic`, read by column guessing).
void write_card_csv(std::ofstream& out, int rows, bool generic) {
  // chase and generic draw in the same order from the same seed, so they hold the same rows.
  std::mt19937 rng(42);
  out << (generic ? "Date,Description,Category,Amount\n"
                  : "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n");
  char description[64];
  char date[16];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(description, sizeof description, kVendors[rng() % 10],
                  static_cast<int>(rng() % 400 + 100));
    // Days 10 to 28 keep two digits, with no padding needed.
    std::snprintf(date, sizeof date, "01/%02d/2024", 10 + static_cast<int>(rng() % 19));
    const bool credit = rng() % 8 == 0;
    const double amount = (rng() % 20000) / 100.0 * (credit ? 1 : -1);
    if (generic) {
      out << date << ',' << description << ",Shopping," << amount << '\n';
    } else {
      out << date << ',' << date << ',' << description << ",Shopping,"
          << (credit ? "Return" : "Sale") << ',' << amount << ",\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts(
        "usage: loaders_bench [ROWS] [bmo|chase|generic]\n"
        "Times detection and loading of a statement of ROWS rows (default 100000).");
    return 0;
  }
  // atoi gives 0 for text that is not a number, which writes only the header.
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string format = argc > 2 ? argv[2] : "bmo";
  if (format != "bmo" && format != "chase" && format != "generic") {
    std::fprintf(stderr, "unknown format %s (bmo, chase or generic)\n", format.c_str());
    return 2;
  }
  // Named so that detection goes by the text alone.
  const dkt::fs::path path =
      dkt::fs::temp_directory_path() / ("dkt_bench_" + format + "_statement.csv");
  {
    // The stream closes at the end of the block, so the file is complete before detection reads
    // it.
    std::ofstream out(path, std::ios::binary);
    if (format == "bmo") {
      write_bmo_csv(out, rows);
    } else {
      write_card_csv(out, rows, format == "generic");
    }
  }

  const dkt::Json portals = dkt::Json::object();
  // Three rounds, so a first cold run can be told apart from warm ones.
  for (int round = 0; round < 3; ++round) {
    size_t seen = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    // Detection is timed together with loading.
    const std::string portal = dkt::detect_portal(path);
    // The sink only counts rows; loading does no other work per row.
    dkt::load_any(path, portals, nullptr, [&](dkt::Transaction&&) { ++seen; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // std::clock measures process CPU time, which a busy machine does not stretch.
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::printf("%s: %zu rows of %d in %.3f s (%.3f s CPU) = %.0f rows/s (%.0f per CPU second)\n",
                portal.c_str(), seen, rows, seconds, cpu, rows / seconds, rows / cpu);
  }
  // Setting DKT_BENCH_KEEP to anything keeps the written statement for inspection.
  if (!std::getenv("DKT_BENCH_KEEP")) dkt::fs::remove(path);
  return 0;
}
