// Times the load_bundle reply text for one bundle file: straight from the text to sorted text,
// against parsing into the sorted model and dumping it, and checks that both give the same
// text. Peak RSS is read after each way; the tree way runs second, so its figure covers both.
// Usage: load_bundle_bench <dashboard_data.json> [runs]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "src/json/sorted_text.hpp"

namespace {

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

std::string time_runs(const char* label, int runs, const std::function<std::string()>& make) {
  std::vector<double> seconds;
  std::string text;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    text = make();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%-28s min %.3f s  median %.3f s  peak RSS so far %ld MB\n", label, seconds.front(),
              seconds[seconds.size() / 2], peak_rss_mb());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: load_bundle_bench <dashboard_data.json> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::printf("bundle: %.1f MB, %d runs each, after reading: peak RSS %ld MB\n",
              static_cast<double>(text.size()) / 1e6, runs, peak_rss_mb());

  std::string direct = time_runs("text to sorted text", runs, [&] {
    auto sorted = dkt::desktop::sorted_json_text(text);
    return sorted ? std::move(*sorted) : std::string();
  });
  std::string tree = time_runs("parse into model and dump", runs, [&] {
    return nlohmann::ordered_json(nlohmann::json::parse(text))
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
  std::printf("reply: %.1f MB, same text both ways: %s\n", static_cast<double>(direct.size()) / 1e6,
              direct == tree ? "yes" : "NO");
  return direct == tree ? 0 : 1;
}
