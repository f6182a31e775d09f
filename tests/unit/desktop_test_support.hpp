// Shared helpers of the desktop tests: a settings state over a temporary config.json with a
// context to dispatch through, scoped environment changes, fake programs on PATH, and a window
// that hears of waits for the data folder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "src/commands/dispatcher.hpp"
#include "src/commands/reply.hpp"
#include "src/config/app_config.hpp"
#include "src/shell/app_handle.hpp"
#include "src/shell/folder_wait_events.hpp"
#include "support/temp_dir.hpp"

namespace dkt::desktop::testing {

namespace fs = std::filesystem;

using dkt::test::read_file;
using dkt::test::write_file;

// Sets (or unsets, with nullopt) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The message of the CommandError `f` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.message();
  }
  return "<no error>";
}

// What every command says of a configured data folder that is not there.
inline std::string missing_folder_message(const fs::path& folder) {
  return "data folder " + folder.string() +
         " is missing: reconnect the drive it is on, or choose the folder again";
}

// An executable shell script.
inline void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// How a write is cut short: the program dies in the middle of it, or the disk fills up.
enum class Cut { crash, disk_full };

// Runs `body` in a child process that can write at most `limit` bytes to any file. On a
// crash the child is killed by the signal the system sends at the limit, mid-write; on a
// full disk the write fails with EFBIG and the child ends with `body`'s status. Answers the
// wait status.
inline int run_cut_short(Cut cut, rlim_t limit, const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct rlimit size = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::signal(SIGXFSZ, cut == Cut::crash ? SIG_DFL : SIG_IGN);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Lets the folder go as soon as the window has heard of the wait, so the command surely waits.
struct WindowThatReleases : EventSink {
  RecordingEventSink heard;
  std::function<void()> release;
  void emit(const std::string& name, const nlohmann::json& payload) override {
    heard.emit(name, payload);
    if (payload.value("waiting", false)) release();
  }
};

// The window heard of one wait for the folder that `holder` has, and then of its end.
inline void expect_one_wait_for(const WindowThatReleases& window, const std::string& holder) {
  auto heard = window.heard.events();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, kFolderWaitEvent);
  EXPECT_EQ(heard[0].second["message"].get<std::string>().rfind(
                "data folder is busy: " + holder + " is changing it", 0),
            0u)
      << heard[0].second;
  EXPECT_EQ(heard[0].second["waiting"], true);
  EXPECT_EQ(heard[1], std::make_pair(std::string(kFolderWaitEvent),
                                     nlohmann::json{{"message", ""}, {"waiting", false}}));
}

// A settings state over `<dir>/config.json` and a context to dispatch commands through.
struct Desk {
  dkt::test::TempDir tmp;
  fs::path dir = tmp.path();
  ConfigState config{dir / "config.json", AppConfig{}};
  SidecarPaths sidecars{std::nullopt, dir / "scripts", std::nullopt, std::nullopt};
  RecordingEventSink events;
  int focus_requests = 0;
  AppHandle app{events, [this] { ++focus_requests; }};
  CommandContext context{app, &config, &sidecars};

  CommandReply call(const std::string& name, const std::string& args = "{}") {
    auto reply = dispatch_command(name, args, context);
    if (!reply) return {false, "", "not handled"};
    return *reply;
  }
  // The reply's value; fails the test on an error.
  nlohmann::json value(const std::string& name, const std::string& args = "{}") {
    CommandReply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.ok ? nlohmann::json::parse(r.value_json) : nlohmann::json();
  }
  std::string error(const std::string& name, const std::string& args = "{}") {
    CommandReply r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " answered " << r.value_json;
    return r.error;
  }
  void use_data_folder(const fs::path& folder) {
    change_config(config, [&](AppConfig& c) { c.data_folder = folder; });
  }
};

}  // namespace dkt::desktop::testing
