/*
 * Answers and changes the settings record. Each change is made under the config lock, and only
 * set_tour_seen writes config.json afterwards. Wiping resets the record and deletes the file, so
 * the next start reads the defaults.
 */
#include <unistd.h>

#include <cerrno>

#include "src/commands/local_data_commands.hpp"
#include "src/config/config_file.hpp"
#include "src/platform/files.hpp"
#include "src/platform/os_error.hpp"

namespace dkt::desktop {

Value is_first_run(ConfigState& config) {
  return !config_snapshot(config).first_run_done;
}

Value get_config(ConfigState& config) {
  return app_config_value(config_snapshot(config));
}

Value set_tour_seen(ConfigState& config) {
  change_config(config, [](AppConfig& c) { c.tour_seen = true; });
  // The record is changed first and then saved, so a failed save leaves the change in memory only.
  save_config(config);
  return nullptr;
}

Value wipe_config(ConfigState& config) {
  change_config(config, [](AppConfig& c) { c = AppConfig{}; });
  // The file is not rewritten; removing it makes read_config_file return the defaults at the next
  // start.
  if (status_readable(config.path) && ::unlink(config.path.c_str()) != 0) {
    throw CommandError(os_error_text(errno));
  }
  return nullptr;
}

}  // namespace dkt::desktop
