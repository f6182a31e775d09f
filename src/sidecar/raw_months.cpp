#include "src/sidecar/raw_months.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "processing/storage/temp_names.hpp"
#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/config/app_config.hpp"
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

// The month of a "<merge of M>" or "<save of M>" entry, "" for an entry about a file.
std::string month_of_entry(const std::string& file) {
  for (std::string_view head : {"<merge of ", "<save of "}) {
    if (file.starts_with(head) && file.ends_with('>'))
      return file.substr(head.size(), file.size() - head.size() - 1);
  }
  return "";
}

std::string text_member(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

bool writes_removals(const std::set<std::string>& own_files) {
  return std::any_of(own_files.begin(), own_files.end(),
                     [](const std::string& name) { return name.ends_with(".removed.json"); });
}

// Rows the sync fetched that were not stored fail it, so that its cursor stays and the next
// sync brings them again; what else was skipped is only told.
Value sync_notes(const nlohmann::json& result, const std::vector<std::string>& months,
                 const std::set<std::string>& own_files) {
  Value notes = Value::array();
  auto skipped = result.find("skipped_files");
  if (skipped == result.end() || !skipped->is_array()) return notes;
  const std::set<std::string> sync_months(months.begin(), months.end());
  const bool removals = writes_removals(own_files);
  for (const auto& entry : *skipped) {
    if (!entry.is_object()) continue;
    const std::string file = text_member(entry, "file");
    const std::string reason = text_member(entry, "reason");
    const std::string month = month_of_entry(file);
    if (own_files.contains(file)) throw CommandError(file + ": " + reason);
    if (!month.empty() && (removals || sync_months.contains(month))) throw CommandError(reason);
    Value note = Value::object();
    note["file"] = file;
    note["message"] = reason;
    notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace

SyncImport process_raw_months(AppHandle& app, const SidecarPaths& paths,
                              const fs::path& data_folder, const std::vector<std::string>& months,
                              const std::set<std::string>& own_files) {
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

  nlohmann::json result;
  SyncImport imported;
  try {
    result =
        imported_result(run_month_processor(paths, args, data_folder, progress_events(app.events)));
    imported.notes = sync_notes(result, months, own_files);
  } catch (const CommandError&) {
    // A drive pulled during the import failed its writes: told as the folder gone.
    require_folder_present(data_folder);
    throw;
  }
  auto months_it = result.find("touched_months");
  if (months_it == result.end() || !months_it->is_array()) return imported;
  for (const auto& month : *months_it) {
    if (!month.is_string()) {
      imported.months.clear();
      return imported;
    }
    imported.months.push_back(month.get<std::string>());
  }
  return imported;
}

}  // namespace dkt::desktop
