/*
 * Builds the read-only AppContext from fixed values and the generated asset table: identity and
 * window settings, the content-security policy as ordered directive and source lists, the global
 * and per-page inline-script hashes, every embedded asset keyed by its path, the default icon, two
 * external binaries and the set of permitted shell commands. policy_text turns the stored policy
 * into one header line, and is_permitted checks a page's command name against the set that
 * permission_map builds.
 */
#include "src/shell/context.hpp"

#include "src/platform/app_dirs.hpp"
#include "src/shell/asset_table.hpp"
#include "src/shell/icon.hpp"

namespace dkt::shell {

namespace {

// Origins the policy names; a source written with "*." matches any subdomain of that host under
// the policy's own rules.
constexpr const char* kPackageCdn = "https://cdn.jsdelivr.net";
constexpr const char* kPlaidCdn = "https://cdn.plaid.com";
constexpr const char* kPlaidSubdomains = "https://*.plaid.com";
constexpr const char* kPlaidDomain = "https://plaid.com";
constexpr const char* kPlaidProduction = "https://production.plaid.com";
constexpr const char* kPlaidSandbox = "https://sandbox.plaid.com";
constexpr const char* kSimplefinBridge = "https://bridge.simplefin.org";
constexpr const char* kSimplefinSubdomains = "https://*.simplefin.org";
constexpr const char* kIpcOrigin = "http://ipc.localhost";

// Each pair is a directive and its sources, kept in this order so that policy_text writes them in
// this order. The page scheme becomes a scheme source with a trailing colon ("dkt" gives "dkt:"),
// and it appears only under default-src and connect-src.
std::vector<std::pair<std::string, std::vector<std::string>>> configured_policy() {
  const std::string scheme = std::string(kPageScheme) + ":";
  return {
      {"default-src", {"'self'", scheme, "asset:", "blob:", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'", kPackageCdn, kPlaidCdn, kPlaidSubdomains}},
      {"script-src", {"'self'", "'unsafe-inline'", kPackageCdn, kPlaidCdn, kPlaidSubdomains}},
      {"img-src", {"'self'", "data:", "blob:", kPlaidCdn, kPlaidSubdomains, kPlaidDomain}},
      {"font-src", {"'self'", "data:", kPackageCdn, kPlaidCdn, kPlaidSubdomains}},
      {"connect-src",
       {"'self'", scheme, "ipc:", kIpcOrigin, kPlaidCdn, kPlaidSubdomains, kPlaidProduction,
        kPlaidSandbox, kSimplefinBridge, kSimplefinSubdomains}},
      {"frame-src", {"'self'", kPlaidCdn, kPlaidSubdomains, kPlaidDomain}},
      {"frame-ancestors", {"'self'"}},
  };
}

// The shell's default set for each core area, and the facilities' commands the pages use.
std::set<std::string> permission_map() {
  // Each family's commands are joined to the family name below, so a family is written once here
  // however many commands it has.
  const std::vector<std::pair<const char*, std::vector<const char*>>> families = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"dialog", {"message", "confirm", "open", "save"}},
      {"shell", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  // A std::set keeps the entries unique and sorted, so a command listed twice does no harm.
  std::set<std::string> permitted;
  for (const auto& [family, commands] : families) {
    // For example, family "dialog" with command "open" gives "dialog|open", the form that
    // is_permitted looks up.
    for (const char* command : commands) permitted.insert(std::string(family) + "|" + command);
  }
  return permitted;
}

}  // namespace

AppContext build_context() {
  AppContext context;
  context.identity = {"Ducatly", "0.1.20", desktop::kAppIdentifier,
                      "Ducatly — categorize bank/CC statements, edit, and keep history.",
                      "ducatly-desktop"};
  // Label "main", start page "index.html" under kPageOrigin, default size 1280 by 820, minimum 880
  // by 620, resizable.
  context.window = {"main", "index.html", "Ducatly", 1280, 820, 880, 620, true};
  context.csp = configured_policy();
  // Copied in the generated table's order.
  for (std::size_t i = 0; i < kGlobalHashCount; ++i)
    context.global_hashes.push_back(kGlobalHashes[i]);
  for (std::size_t i = 0; i < kGeneratedAssetCount; ++i) {
    const GeneratedAsset& g = kGeneratedAssets[i];
    // The views point into the generated static arrays, so no bytes are copied, and the data stays
    // Brotli-compressed as the build stored it.
    Asset asset{
        g.path, g.mime, std::string_view(reinterpret_cast<const char*>(g.data), g.size), {}};
    for (std::size_t h = 0; h < g.hash_count; ++h) asset.hashes.push_back(g.hashes[h]);
    // The key is a view of the asset's own path, which points into the static table, so it stays
    // valid after the asset is moved. If two entries share a path, emplace keeps the first one.
    context.assets.emplace(asset.path, std::move(asset));
  }
  context.icon_rgba = default_icon_rgba();
  context.external_binaries = {"binaries/dkt-process_month", "binaries/dkt-edits"};
  context.permitted = permission_map();
  return context;
}

// For example, {"default-src", {"'self'", "data:"}} followed by {"frame-ancestors", {"'self'"}}
// becomes "default-src 'self' data:; frame-ancestors 'self'". The separator goes before every
// directive but the first, and an empty list gives "".
std::string policy_text(const std::vector<std::pair<std::string, std::vector<std::string>>>& csp) {
  std::string text;
  for (const auto& [directive, sources] : csp) {
    if (!text.empty()) text += "; ";
    text += directive;
    for (const auto& source : sources) text += " " + source;
  }
  return text;
}

bool is_permitted(const AppContext& context, std::string_view command) {
  // 7 is the length of "plugin:", so "plugin:dialog|open" and "dialog|open" find the same entry;
  // only one such prefix is dropped.
  if (command.starts_with("plugin:")) command.remove_prefix(7);
  // The set holds std::string with the default comparator, so the view is copied into a string for
  // the lookup; count gives 0 or 1.
  return context.permitted.count(std::string(command)) > 0;
}

}  // namespace dkt::shell
