/*
 * Runs the sidecar programs for processing statements and for editing single transactions. Each
 * command first requires a data folder that is set and present, turns its argument record into the
 * sidecar's command line, and answers what the sidecar prints. Processing forwards progress to the
 * app's event channel, while edits answer the last JSON line of the output.
 */
#include "src/commands/sidecar_commands.hpp"

#include <string>
#include <vector>

#include "src/sidecar/output.hpp"
#include "src/sidecar/runner.hpp"

namespace dkt::desktop {

namespace {

std::vector<std::string> process_arguments(const ProcessArgs& args) {
  std::vector<std::string> out;
  // An input directory takes precedence and any file list is then ignored; files {"a.csv",
  // "b.csv"} with no_bundle give --input-file a.csv --input-file b.csv --no-bundle.
  if (args.input_dir) {
    out = {"--input-dir", *args.input_dir};
  } else if (args.input_files) {
    for (const auto& file : *args.input_files) {
      out.push_back("--input-file");
      out.push_back(file);
    }
  }
  if (args.no_bundle) out.push_back("--no-bundle");
  return out;
}

Value run_edit(ConfigState& config, const SidecarPaths& paths,
               const std::vector<std::string>& arguments) {
  // Throws before any program starts when the folder is not set or is missing.
  auto data_folder = require_data_folder_to_write(config);
  return last_json_line(run_edits(paths, arguments, data_folder));
}

}  // namespace

Value process_input_folder(AppHandle& app, const ProcessArgs& args, ConfigState& config,
                           const SidecarPaths& paths) {
  auto data_folder = require_data_folder_to_write(config);
  // kept is the output that run_process_month returns; it feeds both the month result and the
  // reply.
  std::string kept =
      run_process_month(paths, process_arguments(args), data_folder, progress_events(app.events));
  return process_reply(month_result_object(kept), kept);
}

Value recat_transaction(const RecatArgs& args, ConfigState& config, const SidecarPaths& paths) {
  std::vector<std::string> arguments = {"recat",       "--month",       args.month,
                                        "--tx-id",     args.tx_id,      "--category",
                                        args.category, "--subcategory", args.subcategory};
  // The flag is added only when asked for, after the eight fixed words.
  if (args.update_cache) arguments.push_back("--update-cache");
  return run_edit(config, paths, arguments);
}

Value delete_transaction(const DeleteArgs& args, ConfigState& config, const SidecarPaths& paths) {
  return run_edit(config, paths, {"delete", "--month", args.month, "--tx-id", args.tx_id});
}

Value resolve_recon(const ResolveReconArgs& args, ConfigState& config, const SidecarPaths& paths) {
  return run_edit(
      config, paths,
      {"resolve-recon", "--month", args.month, "--issue-index", std::to_string(args.issue_index)});
}

}  // namespace dkt::desktop
