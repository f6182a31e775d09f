#include "src/sidecar/raw_months.hpp"

#include <system_error>

#include "processing/temp_names.hpp"
#include "processing/text/utf8.hpp"
#include "src/sidecar/output.hpp"
#include "src/sidecar/runner.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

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
      month_result_object(run_process_month(paths, args, data_folder, progress_events(app.events)));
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
