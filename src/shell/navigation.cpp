/*
 * Decides where the window may navigate. Own pages and blank documents load. An http(s) address
 * loads only when a frame-src source of the policy names its host, and otherwise goes to the
 * user's browser. Every other scheme is refused. The main frame is judged by judge_main_frame,
 * which never consults the policy.
 */
#include "src/shell/navigation.hpp"

#include <string>

#include "src/connectors/url.hpp"

namespace dkt::shell {

namespace {

// A host source of the policy ("https://cdn.example.com", "https://*.example.com");
// keywords such as 'self' and bare schemes match nothing here.
bool source_matches(std::string_view source, const desktop::Url& url) {
  const std::string scheme = url.scheme() + "://";
  if (!source.starts_with(scheme)) return false;
  std::string_view host = source.substr(scheme.size());
  // A source naming a port or a path is never matched.
  if (host.empty() || host.find_first_of("/:") != std::string_view::npos) return false;
  const std::string target = url.host();
  if (host.starts_with("*.")) {
    host.remove_prefix(1);
    return target.size() > host.size() && target.ends_with(host);
  }
  return target == host;
}

bool framable(const AppContext& context, const desktop::Url& url) {
  // Every frame-src entry of the policy is searched; a policy without one makes nothing framable.
  for (const auto& [directive, sources] : context.csp) {
    if (directive != "frame-src") continue;
    for (const auto& source : sources) {
      if (source_matches(source, url)) return true;
    }
  }
  return false;
}

}  // namespace

bool is_own_page(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  // The origin must be followed by '/', so a longer host that merely shares the prefix is not an
  // own page.
  return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

bool is_browser_address(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

NavigationVerdict judge_navigation(const AppContext& context, std::string_view uri) {
  if (is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc") {
    return NavigationVerdict::load;
  }
  if (!is_browser_address(uri)) return NavigationVerdict::refuse;
  // An http(s) address that fails to parse is refused rather than opened.
  auto url = desktop::Url::parse(std::string(uri));
  if (!url) return NavigationVerdict::refuse;
  return framable(context, *url) ? NavigationVerdict::load : NavigationVerdict::open_in_browser;
}

NavigationVerdict judge_main_frame(std::string_view uri) {
  if (is_own_page(uri)) return NavigationVerdict::load;
  // No policy check here: even a framable host is opened in the browser when it reaches the main
  // frame.
  return is_browser_address(uri) ? NavigationVerdict::open_in_browser : NavigationVerdict::refuse;
}

}  // namespace dkt::shell
