// A desktop for the bank-feed tests: settings over a temporary config.json naming a seeded
// data folder, this build's real sidecars, and both Plaid hosts on loopback stand-ins.
#pragma once

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "desktop_test_support.hpp"
#include "src/sidecar/raw_months.hpp"
#include "support/bank_mock.hpp"

namespace dkt::desktop::testing {

struct ConnectorDesk : Desk {
  ConnectorDesk() {
    data = dir / "data";
    dkt::test::seed_data_folder(data);
    use_real_sidecars();
    use_data_folder(data);
  }

  // Every file below the desk's folder, with its bytes.
  std::vector<std::pair<fs::path, std::string>> all_files() const {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.emplace_back(e.path(), read_file(e.path()));
    }
    return out;
  }

  // Names of the regular files in raw/<month>, sorted.
  std::vector<std::string> raw_files(const std::string& month) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "raw" / month, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  nlohmann::ordered_json raw_json(const std::string& month, const std::string& name) const {
    return nlohmann::ordered_json::parse(read_file(data / "raw" / month / name));
  }

  // "<date> <amount>" of every live row, month by month: as the syncs left them, then as one
  // run over every raw file of every month into emptied processed months gives them.
  std::pair<std::vector<std::string>, std::vector<std::string>> live_then_in_one_run() {
    const std::vector<std::string> synced = live_forms();
    fs::remove_all(data / "processed");
    fs::create_directories(data / "processed");
    std::vector<std::string> months;
    for (const auto& e : fs::directory_iterator(data / "raw"))
      months.push_back(e.path().filename().string());
    std::sort(months.begin(), months.end());
    process_raw_months(app, sidecars, data, months);
    return {synced, live_forms()};
  }

  std::vector<std::string> live_forms() const {
    std::vector<fs::path> months;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "processed", ec)) months.push_back(e.path());
    std::sort(months.begin(), months.end());
    std::vector<std::string> rows;
    for (const auto& m : months) {
      const nlohmann::json doc = nlohmann::json::parse(read_file(m));
      for (const auto& t : doc["transactions"])
        if (!t["deleted"].get<bool>())
          rows.push_back(t["date"].get<std::string>() + " " + t["amount"].dump());
    }
    return rows;
  }

  // The next month-processor run imports as usual, and then the data folder's drive goes away
  // (the folder is moved to `away`) before the command goes on. use_real_sidecars() ends it.
  void pull_the_drive_after_the_import(const fs::path& away) {
    const fs::path wrapper = dir / "drive-pulling-sidecars";
    fs::create_directories(wrapper);
    write_script(wrapper / "dkt-process_month",
                 "'" DKT_BIN_DIR "/dkt-process_month' \"$@\"\nstatus=$?\nmv '" + data.string() +
                     "' '" + away.string() + "'\nexit $status\n");
    sidecars.sidecar_dir = wrapper;
  }
  // The next month-processor run reads its settings and the raw files, and then, before it
  // writes anything, the drive goes away (the folder is moved to `away`).
  void pull_the_drive_during_the_import(const fs::path& away) {
    const fs::path wrapper = dir / "drive-pulling-sidecars";
    fs::create_directories(wrapper);
    // A sanitizer's runtime would refuse to come after the preloaded library.
    write_script(wrapper / "dkt-process_month",
                 "DKT_PULLED_FOLDER='" + data.string() + "' DKT_PULLED_TO='" + away.string() +
                     "' LD_PRELOAD='" DKT_DRIVE_PULLED_AT_FIRST_WRITE
                     "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" "
                     "exec '" DKT_BIN_DIR "/dkt-process_month' \"$@\"\n");
    sidecars.sidecar_dir = wrapper;
  }
  void use_real_sidecars() { sidecars.sidecar_dir = fs::path(DKT_BIN_DIR); }

  nlohmann::json store() const {
    return nlohmann::json::parse(read_file(data / "aggregators.json"));
  }

  fs::path data;
  dkt::test::BankMock production;
  dkt::test::BankMock sandbox;
  ScopedEnv production_url{"DKT_PLAID_PRODUCTION_URL", production.base_url()};
  ScopedEnv sandbox_url{"DKT_PLAID_SANDBOX_URL", sandbox.base_url()};
  ScopedEnv direct{"no_proxy", "127.0.0.1"};
};

}  // namespace dkt::desktop::testing
