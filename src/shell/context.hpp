// The application context fixed at build time: identity, the one window, the content-security
// policy, the embedded pages with their script hashes, the default icon and the permission map
// of the shell's own commands. Built once at start and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/shell/icon.hpp"

namespace dkt::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
};

// One embedded file: its stored Brotli bytes and, for pages, the hashes of their inline scripts.
struct Asset {
  std::string_view path;
  std::string_view mime;
  std::string_view stored;
  std::vector<std::string_view> hashes;
};

struct AppContext {
  Identity identity;
  WindowConfig window;
  std::vector<std::pair<std::string, std::vector<std::string>>> csp;  // in directive order
  std::vector<std::string_view> global_hashes;
  std::map<std::string_view, Asset> assets;
  std::vector<std::uint8_t> icon_rgba;  // 128 x 128, four bytes a pixel, rows from the top
  std::vector<std::string> external_binaries;
  // Shell and facility commands the window's pages may call, as "family|command".
  std::set<std::string> permitted;
};

// The placeholders the build step writes into the marked elements.
inline constexpr std::string_view kScriptNoncePlaceholder = "__DKT_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__DKT_STYLE_NONCE__";

// The scheme the pages are served under, and their origin.
inline constexpr const char* kPageScheme = "dkt";
inline constexpr const char* kPageOrigin = "dkt://app";

AppContext build_context();

// The configured policy as one line: directives separated by "; ", sources by " ".
std::string policy_text(const std::vector<std::pair<std::string, std::vector<std::string>>>& csp);

// Whether a page may call a shell or facility command, named "family|command" or
// "plugin:family|command".
bool is_permitted(const AppContext& context, std::string_view command);

}  // namespace dkt::shell
