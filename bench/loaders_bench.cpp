// Detection plus loading of a synthetic BMO export: rows per second through load_any, the
// sink only counting (no pipeline, no JSON writing). CPU time is printed beside wall time,
// since a shared machine stretches the latter.
//   build/bin/loaders_bench [rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include "processing/loaders/detect.hpp"

namespace {

void write_bmo_csv(const dkt::fs::path& path, int rows) {
  static const char* const vendors[] = {"TIM HORTONS #%d OTTAWA ON",
                                        "STARBUCKS %d TORONTO ON",
                                        "LOBLAWS %d",
                                        "SHELL C%d CALGARY AB",
                                        "AMZN MKTP CA*%d",
                                        "NETFLIX.COM",
                                        "UBER *TRIP %d",
                                        "METRO %d MONTREAL QC",
                                        "PAYROLL DEPOSIT ACME CORP",
                                        "HYDRO OTTAWA BILL %d"};
  std::mt19937 rng(42);
  std::ofstream out(path, std::ios::binary);
  out << "Following data is valid as of 20240131102233 (Year/Month/Day/Hour/Minute/Second)\n\n"
      << "First Bank Card,Transaction Type,Date Posted, Transaction Amount,Description\n";
  char description[64];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(description, sizeof description, vendors[rng() % 10],
                  static_cast<int>(rng() % 400 + 100));
    const bool credit = rng() % 8 == 0;
    const double amount = (rng() % 20000) / 100.0 * (credit ? 1 : -1);
    out << "'5191230012345678," << (credit ? "CREDIT" : "DEBIT") << ",202401"
        << (10 + static_cast<int>(rng() % 19)) << ',' << amount << ',' << description << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const dkt::fs::path path = dkt::fs::temp_directory_path() / "dkt_bench_bmo_statement.csv";
  write_bmo_csv(path, rows);

  const dkt::Json portals = dkt::Json::object();
  for (int round = 0; round < 3; ++round) {
    size_t seen = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    const std::string portal = dkt::detect_portal(path);
    dkt::load_any(path, portals, nullptr, [&](dkt::Transaction&&) { ++seen; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::printf("%s: %zu rows of %d in %.3f s (%.3f s CPU) = %.0f rows/s (%.0f per CPU second)\n",
                portal.c_str(), seen, rows, seconds, cpu, rows / seconds, rows / cpu);
  }
  if (!std::getenv("DKT_BENCH_KEEP")) dkt::fs::remove(path);
  return 0;
}
