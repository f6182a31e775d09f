// The command bridge of the window: page messages (JSON text with this run's token) become
// program commands, served one at a time in order on one worker thread and answered through
// the kept reply (a long one handed over as a memory file to our module in the web process, or
// as a script where that module is missing), or facility commands (dialogs,
// opening links) checked against the permission map and served on the main thread. Also delivers
// application events to the page.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "src/commands/dispatcher.hpp"
#include "src/shell/context.hpp"
#include "src/shell/events.hpp"

namespace dkt::shell {

class Bridge : public desktop::EventSink {
 public:
  Bridge(const AppContext& context, std::string token);
  ~Bridge() override;

  void attach(WebKitUserContentManager* manager, WebKitWebView* view);
  // The parent of the dialogs.
  void attach_window(GtkWindow* window) { window_ = window; }
  // Commands are served only once setup has published the states.
  void set_command_context(desktop::CommandContext* context) { commands_ = context; }

  void emit(const std::string& name, const nlohmann::json& payload) override;

  // Lets the command under way end and drops those not yet begun, so that a quit never cuts
  // a sync or an import short. Returns once the worker has stopped.
  void finish();

  // A quit that keeps the main loop running: the command under way ends, none is begun after
  // it, and `idle` then runs on the main thread. `resume` takes the quit back, and the
  // commands sent meanwhile are served in order.
  void pause(std::function<void()> idle);
  void resume();
  // Paused with no command under way: the program may end without cutting one short.
  bool paused_and_idle();

 private:
  struct Job {
    std::string name;
    std::string args_json;
    WebKitScriptMessageReply* reply;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(const std::string& text, WebKitScriptMessageReply* reply);
  void handle_facility(const std::string& name, const nlohmann::json& args,
                       WebKitScriptMessageReply* reply);
  void worker_loop();
  // Posts `idle_` to the main loop; called with the mutex held.
  void tell_idle();
  // Send a reply's text to the page on the main thread; each takes over the reply reference.
  void reply_ok(WebKitScriptMessageReply* reply, const std::string& value_json);
  void reply_error(WebKitScriptMessageReply* reply, const std::string& message);
  // The reply is the pieces written one after the other.
  void send(WebKitScriptMessageReply* reply, std::initializer_list<std::string_view> text);
  void hand_over(std::uint64_t serial, std::initializer_list<std::string_view> text);
  // The web process tells when it has loaded our module, before it shows any page.
  static gboolean on_view_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  // Runs `script` in the page, from the main thread.
  void evaluate(std::string script);

  const AppContext& context_;
  std::string token_;
  desktop::CommandContext* commands_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool paused_ = false;
  bool busy_ = false;
  std::function<void()> idle_;
  std::atomic<std::uint64_t> next_serial_ = 1;
  std::atomic<bool> web_process_module_ = false;
  std::thread worker_;
};

}  // namespace dkt::shell
