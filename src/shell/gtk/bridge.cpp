/*
 * Connects the WebKit page to the program's commands: a page sends JSON text carrying the token
 * through the script-message handler, and the message is answered through its
 * WebKitScriptMessageReply. Facility commands, whose names contain '|', are checked against the
 * permission set and handled where the message arrives. All other commands are queued to one
 * worker thread, which runs them in order and can be paused and resumed while the program quits.
 * Replies and events reach WebKit only through idle callbacks on the main loop. A reply of
 * kHandoverBytes or more is first handed over on its own, through a memory file once the
 * web-process module has announced itself or as a script otherwise, and a short reply naming its
 * serial follows.
 */
#include "src/shell/gtk/bridge.hpp"

#include <gio/gunixfdlist.h>
#include <sys/mman.h>  // memfd_create
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "src/json/checked_parse.hpp"
#include "src/platform/files.hpp"
#include "src/platform/launch.hpp"
#include "src/shell/gtk/dialogs.hpp"
#include "src/shell/gtk/web_process/handover.hpp"
#include "src/shell/navigation.hpp"
#include "src/shell/page_scripts.hpp"

namespace dkt::shell {

namespace {

using nlohmann::json;

// error_handler_t::replace puts U+FFFD in place of invalid UTF-8 instead of throwing, so odd bytes
// in a value cannot make a reply fail; the output has no indentation and no ASCII escaping.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Holds one reference to the reply, taken in on_message, until send_reply gives it back.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::string text;
};

gboolean send_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  // The page's side of the bridge always receives one JSON text and settles the promise
  // itself, so a command's error text arrives unchanged. Values are made in one context that
  // lives as long as the program: a reply may still hold its value after this call returns.
  static JSCContext* js = jsc_context_new();
  // The reply is always a JavaScript string holding the JSON text.
  JSCValue* value = jsc_value_new_string(js, pending->text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  // Drops the reference that on_message took, after the value has been returned.
  webkit_script_message_reply_unref(pending->reply);
  delete pending;
  return G_SOURCE_REMOVE;
}

// Always queued to the main loop, never run on the calling thread: only the main thread
// may touch WebKit.
void post_reply(WebKitScriptMessageReply* reply, std::string text) {
  g_idle_add(send_reply, new PendingReply{reply, std::move(text)});
}

// The reply's text and its closing NUL in a memory file; -1 when one cannot be made.
int reply_file(std::initializer_list<std::string_view> text) {
  // MFD_CLOEXEC keeps the descriptor out of any program this one later starts.
  int fd = memfd_create("dkt-reply", MFD_CLOEXEC);
  if (fd < 0) return -1;
  bool written = true;
  // A falsy result from write_bytes counts as success, so written stays true only if every piece
  // went in, and the NUL is then written last.
  for (std::string_view piece : text) written = written && !desktop::write_bytes(fd, piece);
  if (written && !desktop::write_bytes(fd, std::string_view("\0", 1))) return fd;
  close(fd);
  return -1;
}

std::string_view view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  // A view with no URI yet gives the empty string.
  return uri ? uri : "";
}

bool is_web_address(const std::string& url) {
  for (const char* prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

void Bridge::reply_ok(WebKitScriptMessageReply* reply, const std::string& value_json) {
  // value_json goes in unchanged, so it must already be JSON text; "true" gives
  // {"ok":true,"value":true}. The pieces stay separate so that send can measure them before
  // joining.
  send(reply, {"{\"ok\":true,\"value\":", value_json, "}"});
}

void Bridge::reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
  // Built through json so that quotes or control characters in the message are escaped.
  const std::string text = dump(json{{"ok", false}, {"error", message}});
  send(reply, {text});
}

// A long reply is handed over first, then a short reply naming it follows. Both are queued in
// this order to the one connection to the page, so replies still settle in the order the
// commands were sent.
void Bridge::send(WebKitScriptMessageReply* reply, std::initializer_list<std::string_view> text) {
  std::size_t size = 0;
  for (std::string_view piece : text) size += piece.size();
  // Below kHandoverBytes the pieces are joined into one reply; at or above it the text goes by
  // hand_over and the reply carries only the serial.
  if (size < kHandoverBytes) {
    std::string whole;
    whole.reserve(size);
    for (std::string_view piece : text) whole += piece;
    return post_reply(reply, std::move(whole));
  }
  // The short reply carries the same number as the handover it follows.
  std::uint64_t serial = next_serial_++;
  hand_over(serial, text);
  post_reply(reply, "{\"serial\":" + std::to_string(serial) + "}");
}

void Bridge::hand_over(std::uint64_t serial, std::initializer_list<std::string_view> text) {
  // A memory file is used only once the web-process module has said it is ready; otherwise, or
  // when no file can be made, the text goes as a script built by handover_script.
  int fd = web_process_module_ ? reply_file(text) : -1;
  if (fd < 0) return evaluate(handover_script(serial, text));
  struct Handover {
    WebKitWebView* view;
    std::uint64_t serial;
    int fd;
  };
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* handover = static_cast<Handover*>(data);
        // The view may have moved to another page since the reply was queued; in that case the
        // file is closed and nothing is sent.
        if (!is_own_page(view_uri(handover->view))) {
          close(handover->fd);
          delete handover;
          return G_SOURCE_REMOVE;
        }
        // From here on the list owns the descriptor, so it is not closed on this path.
        GUnixFDList* files = g_unix_fd_list_new_from_array(&handover->fd, 1);  // takes the fd
        WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
            kHandoverMessage, g_variant_new_uint64(handover->serial), files);
        g_object_unref(files);
        webkit_web_view_send_message_to_page(handover->view, message, nullptr, nullptr, nullptr);
        delete handover;
        return G_SOURCE_REMOVE;
      },
      new Handover{view_, serial, fd});
}

gboolean Bridge::on_view_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  // Only kModuleReadyMessage is claimed; returning FALSE leaves every other message to other
  // handlers.
  if (g_strcmp0(webkit_user_message_get_name(message), kModuleReadyMessage) != 0) return FALSE;
  static_cast<Bridge*>(self)->web_process_module_ = true;
  return TRUE;
}

Bridge::Bridge(const AppContext& context, std::string token)
    : context_(context), token_(std::move(token)) {
  // The worker starts at once, but until set_command_context it answers every queued command with
  // a "still starting" error.
  worker_ = std::thread([this] { worker_loop(); });
}

Bridge::~Bridge() {
  finish();
}

void Bridge::finish() {
  // Jobs still queued are taken out under the lock and their replies released outside it; they are
  // never answered.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (Job& job : dropped) webkit_script_message_reply_unref(job.reply);
  // Joining waits for the command under way to end; the joinable check makes a second call
  // harmless.
  if (worker_.joinable()) worker_.join();
}

void Bridge::pause(std::function<void()> idle) {
  std::lock_guard lock(mutex_);
  paused_ = true;
  idle_ = std::move(idle);
  // With no command running, the callback is scheduled now; otherwise worker_loop schedules it
  // once the running command ends.
  if (!busy_) tell_idle();
}

void Bridge::resume() {
  {
    std::lock_guard lock(mutex_);
    // Waking the worker lets it take the jobs that were queued during the pause.
    paused_ = false;
  }
  wake_.notify_all();
}

bool Bridge::paused_and_idle() {
  std::lock_guard lock(mutex_);
  return paused_ && !busy_;
}

void Bridge::tell_idle() {
  if (!idle_) return;
  // Both callers hold mutex_. A copy of idle_ goes to the main loop, so the callback runs on the
  // main thread, and a later change to idle_ does not affect it.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* idle = static_cast<std::function<void()>*>(data);
        (*idle)();
        delete idle;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(idle_));
}

void Bridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
  view_ = view;
  // This is how on_view_message learns that the web-process module has loaded.
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_view_message), this);
  g_signal_connect(manager, "script-message-with-reply-received::dkt", G_CALLBACK(on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                         nullptr);
  // Pages of other origins never receive the scripts, and with them the token.
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  const char* const allow_list[] = {own_pages.c_str(), nullptr};
  // The bridge script, which carries the token, and the two facility scripts are injected into
  // every frame at document start, before the page's own scripts run.
  for (const std::string& source :
       {bridge_script(token_), dialog_facility_script(), shell_facility_script()}) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
  // A reference is taken for every message, because every path below ends in a reply queued
  // through post_reply; finish releases the references of jobs it drops.
  webkit_script_message_reply_ref(reply);
  if (!jsc_value_is_string(value)) {
    static_cast<Bridge*>(self)->reply_error(reply, "bridge messages are JSON text");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  static_cast<Bridge*>(self)->handle(text, reply);
  g_free(text);
  return TRUE;
}

void Bridge::handle(const std::string& text, WebKitScriptMessageReply* reply) {
  // Whatever the parse yields, only an object with the matching token and a string "cmd" gets past
  // the check below.
  json message = desktop::parse_or_discarded(text);
  if (!message.is_object() || !message.contains("token") || message["token"] != token_ ||
      !message.contains("cmd") || !message["cmd"].is_string()) {
    reply_error(reply, "refused: the message did not come from a page of this application");
    return;
  }
  std::string name = message["cmd"];
  json args = message.contains("args") ? message["args"] : json::object();
  // Facility commands are answered here without the queue; all other commands go to the worker.
  if (name.find('|') != std::string::npos) {
    handle_facility(name, args, reply);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Arguments travel as serialised JSON, the form that dispatch_command takes; a message without
    // "args" sends "{}".
    jobs_.push_back({name, dump(args), reply});
  }
  wake_.notify_one();
}

void Bridge::worker_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // busy_ turns false before each wait, and while paused this is where pause's callback learns
      // that the last command has ended.
      busy_ = false;
      if (paused_) tell_idle();
      // While paused, jobs stay queued; stopping ends the loop even with jobs waiting.
      wake_.wait(lock, [this] { return stopping_ || (!paused_ && !jobs_.empty()); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    if (!commands_) {
      reply_error(job.reply, "the application is still starting");
      continue;
    }
    // An empty result means that no command has this name; otherwise ok chooses between value_json
    // and error.
    auto answer = desktop::dispatch_command(job.name, job.args_json, *commands_);
    if (!answer) {
      reply_error(job.reply, desktop::command_not_found_message(job.name));
    } else if (answer->ok) {
      reply_ok(job.reply, answer->value_json);
    } else {
      reply_error(job.reply, answer->error);
    }
  }
}

void Bridge::handle_facility(const std::string& name, const json& args,
                             WebKitScriptMessageReply* reply) {
  // The full name goes to is_permitted, which drops a "plugin:" prefix itself.
  if (!is_permitted(context_, name)) {
    reply_error(reply, name + " not allowed by the window's permissions");
    return;
  }
  std::string command = name.rfind("plugin:", 0) == 0 ? name.substr(7) : name;
  auto text_arg = [&](const char* key) {
    // A missing or non-string argument reads as "".
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                       : std::string();
  };
  if (command == "dialog|message") {
    show_message(window_, text_arg("message"));
    reply_ok(reply, "null");
  } else if (command == "dialog|confirm") {
    // The reply is sent when the user answers; the callback captures this, so the Bridge must
    // outlive the dialog.
    ask_yes_no(window_, text_arg("message"),
               [this, reply](bool yes) { reply_ok(reply, yes ? "true" : "false"); });
  } else if (command == "dialog|open" || command == "dialog|save") {
    json options =
        args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
    // An "options" value that is not an object counts as none; the title defaults to "Save" or
    // "Open" according to the command.
    std::string title = options.value("title", command == "dialog|save" ? "Save" : "Open");
    bool multiple = options.value("multiple", false);
    bool save = command == "dialog|save";
    choose_file(window_, save, multiple, title,
                [this, reply, save, multiple](std::optional<std::vector<std::string>> paths) {
                  // A cancelled dialog or an empty selection answers null.
                  if (!paths || paths->empty()) return reply_ok(reply, "null");
                  // A save, or an open without "multiple", answers one path string; a multiple
                  // open answers an array of paths.
                  reply_ok(reply, dump(save || !multiple ? json(paths->front()) : json(*paths)));
                });
  } else if (command == "shell|open") {
    std::string url = text_arg("path");
    // Only http, https, mailto and tel addresses are passed on to xdg-open.
    if (!is_web_address(url)) return reply_error(reply, "shell open refused for this address");
    if (auto err = desktop::launch_detached("xdg-open", {url})) {
      return reply_error(reply,
                         "could not open the address (os error " + std::to_string(*err) + ")");
    }
    reply_ok(reply, "null");
  } else if (command == "app|version") {
    reply_ok(reply, dump(context_.identity.version));
  } else if (command == "app|name") {
    reply_ok(reply, dump(context_.identity.product_name));
  } else if (command == "app|identifier") {
    reply_ok(reply, dump(context_.identity.identifier));
  } else if (command.rfind("event|", 0) == 0) {
    // Acknowledged only.
    reply_ok(reply, "null");  // listeners live on the page side
  } else {
    reply_error(reply, name + " is not supported by this window");
  }
}

void Bridge::emit(const std::string& name, const nlohmann::json& payload) {
  // The guard turns delivery into a no-op on a page where the bridge script has not run; the name
  // and the payload are dumped as JSON literals, so the page receives a string and a value.
  evaluate("window.__DKT_INTERNALS__ && window.__DKT_INTERNALS__.deliver(" + dump(name) + ", " +
           dump(payload) + ");");
}

void Bridge::evaluate(std::string script) {
  struct Script {
    WebKitWebView* view;
    std::string text;
  };
  // No result is asked for: a result value would be made in a script context of its own,
  // whose end WebKit does not survive.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* script = static_cast<Script*>(data);
        // Events and replies are for our own pages only.
        if (script->view && is_own_page(view_uri(script->view))) {
          webkit_web_view_evaluate_javascript(script->view, script->text.data(),
                                              static_cast<gssize>(script->text.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        }
        delete script;
        return G_SOURCE_REMOVE;
      },
      new Script{view_, std::move(script)});
}

}  // namespace dkt::shell
