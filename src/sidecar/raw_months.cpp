#include "src/sidecar/raw_months.hpp"

#include <system_error>

#include "processing/temp_names.hpp"
#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/sidecar/command.hpp"
#include "src/sidecar/output.hpp"
#include "src/sidecar/runner.hpp"
#include "src/sidecar/spawn.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

namespace {

// A sync moves its cursor on only past rows that were imported, so anything short of a
// clean run that says ok is the sync's failure: the import's own error when it gave one.
nlohmann::json imported_result(const MonthRun& run) {
  nlohmann::json result = month_result_object(run.kept);
  auto ok = result.find("ok");
  auto error = result.find("error");
  if (ok != result.end() && *ok == false && error != result.end() && error->is_string() &&
      !error->get<std::string>().empty()) {
    throw CommandError(error->get<std::string>());
  }
  if (!exited_zero(run.status)) throw CommandError(month_exit_message(run));
  if (ok == result.end() || *ok != true) {
    throw CommandError(std::string(kProcessMonthScript) +
                       " ended without a result line\nstderr:\n" + run.err);
  }
  return result;
}

}  // namespace

std::vector<std::string> process_raw_months(AppHandle& app, const SidecarPaths& paths,
                                            const fs::path& data_folder,
                                            const std::vector<std::string>& months) {
  std::vector<std::string> args;
  for (const auto& month : months) {
    std::error_code ec;
    fs::directory_iterator it(data_folder / "raw" / month, ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // What a killed write left is no statement.
      if (!fs::is_regular_file(it->path(), type_ec) ||
          is_temp_leftover(it->path().filename().native()))
        continue;
      args.push_back("--input-file");
      args.push_back(text::sanitize_utf8(it->path().string()));
    }
  }
  if (args.empty()) return {};

  auto result =
      imported_result(run_month_processor(paths, args, data_folder, progress_events(app.events)));
  std::vector<std::string> touched;
  auto months_it = result.find("touched_months");
  if (months_it == result.end() || !months_it->is_array()) return {};
  for (const auto& month : *months_it) {
    if (!month.is_string()) return {};
    touched.push_back(month.get<std::string>());
  }
  return touched;
}

}  // namespace dkt::desktop
