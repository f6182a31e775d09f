/*
 * Builds the pipeline diagnostics object: the app version, OS and architecture, the interpreter
 * name and the path it resolves to on PATH, and the scripts, sidecar and bundled-tool folders. It
 * also reports where pdftotext was found and the version line it prints. Anything not found or not
 * runnable is reported as null, not as an error.
 */
#include <filesystem>

#include "processing/process/child.hpp"
#include "processing/text/utf8.hpp"
#include "src/commands/local_data_commands.hpp"
#include "src/platform/os_error.hpp"
#include "src/platform/path_search.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
// The architecture is chosen when compiling, from the compiler's predefined target macros.
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

Value optional_path(const std::optional<fs::path>& path) {
  return path ? Value(path_text(*path)) : Value(nullptr);
}

// A bundled copy wins only when it is a regular file; any error while checking counts as absent,
// and PATH is searched instead.
std::optional<fs::path> find_pdftotext(const SidecarPaths& paths) {
  if (paths.bundled_bin_dir) {
    fs::path bundled = *paths.bundled_bin_dir / "pdftotext";
    std::error_code ec;
    if (fs::is_regular_file(bundled, ec)) return bundled;
  }
  return find_on_path("pdftotext");
}

// First line of "<stderr><stdout>" of `tool -v`, trimmed; nothing when empty or not started.
Value tool_version(const fs::path& tool) {
  // A bare name (from an empty PATH piece) means the current folder, not another PATH lookup.
  std::string program = tool.has_parent_path() ? tool.native() : "./" + tool.native();
  process::Result result;
  try {
    // A tool that cannot be started makes the version null and does not fail the command.
    result = process::run({program, "-v"});
  } catch (const std::exception&) {
    return nullptr;
  }
  std::string both = text::sanitize_utf8(result.err) + text::sanitize_utf8(result.out);
  // With no newline, find gives npos and the whole text is kept.
  std::string line = both.substr(0, both.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = text::trim(line);
  return line.empty() ? Value(nullptr) : Value(line);
}

}  // namespace

Value get_pipeline_diagnostics(AppHandle&, const SidecarPaths& paths) {
  std::optional<fs::path> interpreter_path;
  // When no interpreter name is configured, its resolved path stays null.
  if (paths.interpreter_bin) interpreter_path = find_on_path(*paths.interpreter_bin);
  auto pdftotext = find_pdftotext(paths);

  Value out = Value::object();
  out["app_version"] = kAppVersion;
  out["os"] = "linux";
  out["arch"] = kArch;
  out["interpreter_bin"] =
      paths.interpreter_bin ? Value(text::sanitize_utf8(*paths.interpreter_bin)) : Value(nullptr);
  out["interpreter_resolved_path"] = optional_path(interpreter_path);
  out["scripts_dir"] = path_text(paths.scripts_dir);
  out["sidecar_dir"] = optional_path(paths.sidecar_dir);
  out["bundled_bin_dir"] = optional_path(paths.bundled_bin_dir);
  out["pdftotext_resolved_path"] = optional_path(pdftotext);
  out["pdftotext_version"] = pdftotext ? tool_version(*pdftotext) : Value(nullptr);
  return out;
}

}  // namespace dkt::desktop
