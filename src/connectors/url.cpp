/*
 * Holds a libcurl URL handle that parse fills from text; part reads single components, and the
 * setters edit them in place. form sorts text into invalid, opaque or hierarchical before any full
 * parse. safe_for_credentials accepts only https or a loopback host.
 */
#include "src/connectors/url.hpp"

#include <curl/curl.h>

#include <cctype>

namespace dkt::desktop {

namespace {

CURLU* h(void* handle) {
  return static_cast<CURLU*>(handle);
}

// The length of a leading "scheme:", or 0.
size_t scheme_length(const std::string& text) {
  // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".". "https:"
  // gives 6, while "1ab:" or text with no colon gives 0.
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i + 1;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return 0;
}

// 127.a.b.c written as four decimal numbers; "127.example.com" is somebody else's host.
bool loopback_ipv4(const std::string& host) {
  if (!host.starts_with("127.")) return false;
  int parts = 1;
  bool digit_seen = false;
  for (char c : host) {
    if (c == '.') {
      if (!digit_seen) return false;
      ++parts;
      digit_seen = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digit_seen = true;
    } else {
      return false;
    }
  }
  return parts == 4 && digit_seen;
}

}  // namespace

void Url::Free::operator()(void* handle) const {
  curl_url_cleanup(h(handle));
}

Url::Form Url::form(const std::string& text) {
  size_t at = scheme_length(text);
  if (at == 0) return Form::invalid;
  // Nothing after the scheme, or anything but a slash, makes the text opaque, as with "mailto:x".
  // Only text with a slash goes on to a full parse.
  if (at == text.size() || text[at] != '/') return Form::opaque;
  return parse(text) ? Form::hierarchical : Form::invalid;
}

std::optional<Url> Url::parse(const std::string& text) {
  if (scheme_length(text) == 0) return std::nullopt;
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  Url url(handle);
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl does not itself support still parse. On
  // failure, the Url's deleter frees the handle.
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> Url::part(int which, unsigned flags) const {
  char* value = nullptr;
  if (curl_url_get(h(handle_.get()), static_cast<CURLUPart>(which), &value, flags) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out = value;
  curl_free(value);
  return out;
}

std::string Url::scheme() const {
  return part(CURLUPART_SCHEME).value_or("");
}

std::string Url::host() const {
  std::string host = part(CURLUPART_HOST).value_or("");
  // Lowercased so that comparisons such as the one with "localhost" ignore case.
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

std::string Url::path() const {
  // A URL whose path cannot be read reports "/".
  return part(CURLUPART_PATH).value_or("/");
}

std::optional<std::string> Url::user() const {
  return part(CURLUPART_USER, CURLU_URLDECODE);
}

std::optional<std::string> Url::password() const {
  return part(CURLUPART_PASSWORD, CURLU_URLDECODE);
}

bool Url::safe_for_credentials() const {
  if (scheme() == "https") return true;
  const std::string host = this->host();
  // Without https, only localhost, the bracketed IPv6 loopback or a 127 address written as four
  // numbers is accepted.
  return host == "localhost" || host == "[::1]" || loopback_ipv4(host);
}

void Url::set_path(const std::string& path) {
  curl_url_set(h(handle_.get()), CURLUPART_PATH, path.c_str(), 0);
}

void Url::append_query(const std::string& name, const std::string& value) {
  std::string pair = name + "=" + value;
  curl_url_set(h(handle_.get()), CURLUPART_QUERY, pair.c_str(),
               CURLU_APPENDQUERY | CURLU_URLENCODE);
}

void Url::drop_credentials() {
  // Setting a part to null removes it, so text() afterwards carries no user or password.
  curl_url_set(h(handle_.get()), CURLUPART_USER, nullptr, 0);
  curl_url_set(h(handle_.get()), CURLUPART_PASSWORD, nullptr, 0);
}

std::string Url::text() const {
  return part(CURLUPART_URL).value_or("");
}

}  // namespace dkt::desktop
