#include "src/shell/gtk/app.hpp"

#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "src/lib/setup.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/launch.hpp"
#include "src/shell/context.hpp"
#include "src/shell/folder_wait_events.hpp"
#include "src/shell/gtk/bridge.hpp"
#include "src/shell/gtk/dialogs.hpp"
#include "src/shell/gtk/scheme.hpp"
#include "src/shell/navigation.hpp"
#include "src/shell/serve.hpp"

namespace dkt::shell {

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

struct Shell {
  AppContext context;
  bool automation = false;
  WebKitWebContext* web_context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<desktop::AppHandle> handle;
  desktop::AppStates states;
  std::unique_ptr<desktop::CommandContext> commands;
  bool quitting = false;
};

std::string random_token() {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx",
                static_cast<unsigned long long>(system_random_u64()),
                static_cast<unsigned long long>(system_random_u64()));
  return text;
}

void* build_on_startup_thread(void* out) {
  try {
    *static_cast<AppContext*>(out) = build_context();
  } catch (const std::exception& e) {
    std::cerr << "the generated configuration failed during creation: " << e.what() << "\n";
    std::_Exit(101);
  }
  return nullptr;
}

AppContext build_context_on_startup_thread() {
  AppContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_on_startup_thread, &context) != 0) {
    std::cerr << "failed to spawn the start-up thread\n";
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return context;
}

void show_about(GtkMenuItem*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(dialog, shell->context.identity.product_name.c_str());
  gtk_about_dialog_set_version(dialog, shell->context.identity.version.c_str());
  gtk_about_dialog_set_comments(dialog, shell->context.identity.description.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(shell->window));
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(about);
}

// Quit, from the menu or the window's close button: the window goes at once, and the program
// ends once the command under way has, so that a sync or an import is never cut short. Until
// then it still answers a new launch, which takes the quit back (bring_back).
void begin_quit(Shell* shell) {
  if (shell->quitting) return;
  shell->quitting = true;
  gtk_widget_hide(shell->window);
  gdk_display_flush(gdk_display_get_default());
  shell->bridge->pause([shell] {
    if (shell->quitting && shell->bridge->paused_and_idle()) gtk_main_quit();
  });
}

// A new launch: the window comes to the front, and back if it was quitting.
void bring_back(Shell* shell) {
  if (!shell->window) return;
  if (shell->quitting) {
    shell->quitting = false;
    shell->bridge->resume();
  }
  gtk_window_present(GTK_WINDOW(shell->window));
}

GtkWidget* application_menu(Shell* shell) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* top = gtk_menu_item_new_with_mnemonic("_Ducatly");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* about = gtk_menu_item_new_with_mnemonic("_About Ducatly");
  GtkWidget* quit = gtk_menu_item_new_with_mnemonic("_Quit");
  g_signal_connect(about, "activate", G_CALLBACK(show_about), shell);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     begin_quit(static_cast<Shell*>(data));
                   }),
                   shell);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), about);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return bar;
}

// Answers a navigation; FALSE leaves WebKit's own choice, which loads it.
gboolean follow(WebKitPolicyDecision* decision, NavigationVerdict verdict, const char* uri) {
  if (verdict == NavigationVerdict::load) return FALSE;
  if (verdict == NavigationVerdict::open_in_browser) desktop::launch_detached("xdg-open", {uri});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// WebKit does not tell which frame a navigation is for, only whether a response is the main
// frame's document: the frames of the bank-linking widget pass the first check, and a main
// frame sent to their hosts is stopped at the second, before anything of it shows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  const AppContext& context = static_cast<Shell*>(data)->context;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return follow(decision, judge_navigation(context, uri ? uri : ""), uri);
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    return follow(decision, judge_main_frame(uri ? uri : ""), uri);
  }
  return FALSE;
}

void set_icon(Shell* shell) {
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(shell->context.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                               kIconSize, kIconSize, kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(shell->window), icon);
  g_object_unref(icon);
}

void create_window(Shell* shell) {
  if (shell->window) return;
  const WindowConfig& config = shell->context.window;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  shell->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell->web_context, "user-content-manager", content,
      "is-controlled-by-automation", shell->automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  shell->bridge->attach(content, shell->view);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(decide_policy), shell);
  // Tables and two canvas charts gain nothing from GPU compositing, while its first frames set
  // up a GL context and compile shaders: over half a second each where GL is software. Under
  // automation the window keeps it, since WebDriver's screenshots wait on composited frames.
  if (!shell->automation) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(shell->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(shell);
  shell->bridge->attach_window(window);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), application_menu(shell), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(shell->window), box);
  g_signal_connect(shell->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     begin_quit(static_cast<Shell*>(data));
                     return TRUE;
                   }),
                   shell);
  g_signal_connect(shell->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->window = nullptr;
                     gtk_main_quit();
                   }),
                   shell);
  gtk_widget_show_all(shell->window);

  std::string url = std::string(kPageOrigin) + "/" + config.url;
  webkit_web_view_load_uri(shell->view, url.c_str());
}

void start_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context.identity.product_name.c_str());
  webkit_application_info_set_version(info, 0, 1, 20);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     auto* s = static_cast<Shell*>(d);
                     create_window(s);
                     return s->view;
                   }),
                   shell);
}

gboolean on_ready(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  create_window(shell);
  try {
    desktop::setup_app(shell->states, *shell->commands);
  } catch (const desktop::CommandError& e) {
    std::cerr << "Failed to setup app: " << e.message() << "\n";
    gtk_widget_destroy(shell->window);
    std::exit(1);
  }
  shell->bridge->set_command_context(shell->commands.get());
  return G_SOURCE_REMOVE;
}

WebKitWebContext* make_web_context(bool automation) {
  auto data_dir = desktop::app_data_dir();
  std::string base = data_dir ? (*data_dir / "webview").string() : std::string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.empty() ? nullptr : base.c_str(), "base-cache-directory",
      base.empty() ? nullptr : (base + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_automation_allowed(context, automation);
  // Without the module, long replies still reach the page, as scripts.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path modules = exe.parent_path() / ".." / "lib" / "ducatly" / "web-process";
  if (!ec && std::filesystem::is_directory(modules, ec)) {
    webkit_web_context_set_web_extensions_directory(context, modules.lexically_normal().c_str());
  }
  return context;
}

// Asks the program that holds the application id to show its window and waits for its answer,
// so that a program ending meanwhile is noticed: false when it went without answering.
bool activate_first(GApplication* app) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  const char* path = g_application_get_dbus_object_path(app);
  if (!bus || !path) return false;
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  G_APPLICATION_GET_CLASS(app)->add_platform_data(app, &platform);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, g_application_get_application_id(app), path, "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      &error);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// One window per user: when the application id is already held on the session bus, the
// running program is asked to come to the front and null is answered. A run driven by
// WebDriver keeps a window of its own, since its session needs the program it started.
GtkApplication* claim_application(const std::string& id, bool automation) {
  // A first program that ends while it is asked fails the attempt; the next finds the id free.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    GtkApplication* app = gtk_application_new(
        id.c_str(), automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
      // A first program that does not answer in time will not answer a second attempt.
      const bool again =
          attempt < kAttempts && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      if (!again) {
        // Without the bus the program still runs, just not as the only one.
        std::cerr << "could not register the application: " << error->message << "\n";
        g_error_free(error);
        return app;
      }
      g_error_free(error);
      g_object_unref(app);
      continue;
    }
    if (!g_application_get_is_remote(G_APPLICATION(app))) return app;
    // Kept to the end: the program stops here, and dropping a registered application only
    // warns.
    if (activate_first(G_APPLICATION(app))) return nullptr;
    if (attempt == kAttempts) {
      std::cerr << "the running program did not answer; opening a window of this one\n";
      return app;
    }
  }
}

constexpr char kUsage[] =
    "usage: ducatly-desktop [--automation]\n"
    "  --automation  let a WebDriver session drive the window\n";

}  // namespace

int run(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--automation") {
      automation = true;
    } else if (arg == "--help" || arg == "-h") {
      // Answered before GTK starts: no display, no window, no bus.
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }

  auto shell = std::make_unique<Shell>();
  shell->context = build_context_on_startup_thread();
  shell->automation = automation;
  enable_dialog_log(automation);

  int gtk_argc = 1;
  gtk_init(&gtk_argc, &argv);
  GtkApplication* app = claim_application(shell->context.identity.identifier, automation);
  if (!app) return 0;
  shell->bridge = std::make_unique<Bridge>(shell->context, random_token());
  desktop::tell_folder_waits_to(shell->bridge.get());
  Shell* raw = shell.get();
  shell->handle = std::make_unique<desktop::AppHandle>(
      desktop::AppHandle{*shell->bridge, [raw] {
                           g_idle_add(
                               +[](gpointer d) -> gboolean {
                                 auto* s = static_cast<Shell*>(d);
                                 // A quit is taken back by a launch only.
                                 if (s->window && !s->quitting) {
                                   gtk_window_present(GTK_WINDOW(s->window));
                                 }
                                 return G_SOURCE_REMOVE;
                               },
                               raw);
                         }});
  shell->commands =
      std::make_unique<desktop::CommandContext>(desktop::CommandContext{*shell->handle});

  shell->web_context = make_web_context(automation);
  register_page_scheme(shell->web_context, shell->context);
  if (automation) {
    g_signal_connect(shell->web_context, "automation-started", G_CALLBACK(start_automation), raw);
  }
  g_signal_connect(
      app, "activate",
      G_CALLBACK(+[](GApplication*, gpointer d) { bring_back(static_cast<Shell*>(d)); }), raw);
  g_idle_add(on_ready, raw);
  gtk_main();
  raw->bridge->finish();
  std::_Exit(0);
}

}  // namespace dkt::shell
