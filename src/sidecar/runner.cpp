#include "src/sidecar/runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "processing/process/child.hpp"
#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/shell/folder_wait_events.hpp"
#include "src/sidecar/command.hpp"
#include "src/sidecar/path_env.hpp"
#include "src/sidecar/spawn.hpp"

namespace dkt::desktop {

namespace {

std::map<std::string, std::string> sidecar_env(const SidecarPaths& paths,
                                               const std::filesystem::path& data_folder) {
  auto env = process::current_env();
  env["DKT_DATA_DIR"] = data_folder.string();
  env["ANTHROPIC_API_KEY"] = "";
  env["PATH"] = sidecar_path_env(paths);
  return env;
}

std::string exit_message(const std::string& script, int status, const std::string& err) {
  return script + " exited " + exit_status_text(status) + "\nstderr:\n" + err;
}

// What a sidecar says while another run holds the data folder.
constexpr std::string_view kWarnPrefix = "[warn] ";
constexpr std::string_view kBusyLine = "[warn] data folder is busy: ";

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Cuts a stream into lines as it arrives; each line goes on with its line end, and what is
// left after the last "\n" goes on at the finish.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string)> on_line) : on_line_(std::move(on_line)) {}

  void feed(std::string_view piece) {
    pending_.append(piece);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line_(pending_.substr(start, nl + 1 - start));
    }
    pending_.erase(0, start);
  }

  void finish() {
    if (!pending_.empty()) on_line_(std::exchange(pending_, {}));
  }

 private:
  std::function<void(std::string)> on_line_;
  std::string pending_;
};

// A sidecar's busy line tells the window of its wait for the data folder as soon as it is
// printed; whatever the sidecar prints next, or its end, ends the wait.
class FolderWaitWatch {
 public:
  FolderWaitWatch() = default;
  FolderWaitWatch(const FolderWaitWatch&) = delete;
  FolderWaitWatch& operator=(const FolderWaitWatch&) = delete;
  ~FolderWaitWatch() { end(); }

  // One line without its line end.
  void line(std::string_view line) {
    end();
    if (!line.starts_with(kBusyLine)) return;
    folder_wait_began(text::sanitize_utf8(std::string(line.substr(kWarnPrefix.size()))));
    waiting_ = true;
  }

  void end() {
    if (std::exchange(waiting_, false)) folder_wait_ended();
  }

 private:
  bool waiting_ = false;
};

// The month processor's stdout as it arrives: progress lines become events, every other line
// is kept.
class LineReader {
 public:
  explicit LineReader(const ProgressHandler& on_progress)
      : on_progress_(on_progress), lines_([this](std::string raw) { handle(std::move(raw)); }) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void feed(const char* data, size_t n) { lines_.feed({data, n}); }

  void finish() {
    lines_.finish();
    wait_.end();
  }

  bool kept_any() const { return kept_any_; }
  const std::string& kept() const { return kept_; }

 private:
  void handle(std::string raw) {
    std::string line = text::sanitize_utf8(strip_line_end(std::move(raw)));
    wait_.line(line);
    if (is_progress_line(line)) {
      if (auto payload = parse_progress(line)) emit(*payload);
      return;
    }
    if (kept_any_) kept_ += '\n';
    kept_ += line;
    kept_any_ = true;
  }

  // A progress event that cannot be delivered does not end the run.
  void emit(const ProgressPayload& payload) {
    try {
      on_progress_(payload);
    } catch (...) {
    }
  }

  const ProgressHandler& on_progress_;
  FolderWaitWatch wait_;
  LineSplitter lines_;
  std::string kept_;
  bool kept_any_ = false;
};

}  // namespace

ProgressHandler progress_events(EventSink& events) {
  return [&events](const ProgressPayload& p) { events.emit("process_progress", to_json(p)); };
}

std::string drain_stderr(int fd) {
  std::string text = read_all(fd);
  return text::valid_utf8(text) ? text : std::string();
}

MonthRun run_month_processor(const SidecarPaths& paths, const std::vector<std::string>& args,
                             const std::filesystem::path& data_folder,
                             const ProgressHandler& on_progress) {
  auto command = resolve_sidecar_command(paths, kProcessMonthScript);
  command.args.insert(command.args.end(), args.begin(), args.end());
  StartedChild child(command.program, command.args, sidecar_env(paths, data_folder),
                     ChildInput::inherit);

  // A child that writes much to stderr must not stall on a full pipe while stdout is read.
  auto err_text = std::make_shared<std::string>();
  std::thread err_thread([fd = child.take_stderr(), err_text] {
    try {
      *err_text = drain_stderr(fd);
    } catch (...) {
      err_text->clear();
    }
  });

  int out = child.take_stdout();
  LineReader reader(on_progress);
  char buf[8192];
  while (true) {
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(out);
      err_thread.detach();
      throw CommandError("error reading subprocess stdout: " + std::string(std::strerror(code)) +
                         " (os error " + std::to_string(code) + ")");
    }
    if (n == 0) break;
    reader.feed(buf, static_cast<size_t>(n));
  }
  ::close(out);
  reader.finish();

  int status = 0;
  try {
    status = child.wait();
  } catch (...) {
    err_thread.detach();
    throw;
  }
  err_thread.join();
  return {reader.kept(), reader.kept_any(), status, std::move(*err_text)};
}

std::string month_exit_message(const MonthRun& run) {
  return exit_message(kProcessMonthScript, run.status, run.err);
}

std::string run_process_month(const SidecarPaths& paths, const std::vector<std::string>& args,
                              const std::filesystem::path& data_folder,
                              const ProgressHandler& on_progress) {
  MonthRun run = run_month_processor(paths, args, data_folder, on_progress);
  if (exited_zero(run.status)) return run.kept;
  if (!run.kept_any) throw CommandError(month_exit_message(run));
  std::cerr << kProcessMonthScript << " exited " << exit_status_text(run.status)
            << " (forwarding stdout anyway)\nstderr:\n"
            << run.err << "\n";
  return run.kept;
}

std::string run_edits(const SidecarPaths& paths, const std::vector<std::string>& args,
                      const std::filesystem::path& data_folder) {
  auto command = resolve_sidecar_command(paths, kEditsScript);
  command.args.insert(command.args.end(), args.begin(), args.end());
  StartedChild child(command.program, command.args, sidecar_env(paths, data_folder),
                     ChildInput::empty);
  std::string err;
  std::thread err_thread([fd = child.take_stderr(), &err] { err = read_all(fd); });
  // Its lines are looked at as they come, for a wait for the data folder; the output stays
  // whole.
  FolderWaitWatch wait;
  LineSplitter lines([&wait](std::string raw) { wait.line(strip_line_end(std::move(raw))); });
  std::string out =
      read_all(child.take_stdout(), [&lines](std::string_view piece) { lines.feed(piece); });
  lines.finish();
  wait.end();
  err_thread.join();
  int status = child.wait();
  if (!exited_zero(status)) {
    throw CommandError(exit_message(kEditsScript, status, text::sanitize_utf8(err)));
  }
  return text::sanitize_utf8(out);
}

}  // namespace dkt::desktop
