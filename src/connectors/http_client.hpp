// The one HTTPS client set-up of the bank-feed connectors: a fresh blocking client per
// request (user agent "ducatly-desktop/1.0", 60 s per request, the system's trust store).
// Results say whether the request went out and whether its body arrived; callers word the
// failure, so no transport detail (which could quote a URL with its password) leaks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dkt::desktop {

inline constexpr const char* kBuildClientFailed = "build HTTP client";

struct HttpResult {
  enum class Outcome { done, not_sent, body_unreadable };
  Outcome outcome = Outcome::not_sent;
  long status = 0;
  std::string body;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // An empty content type sends the body without one.
  HttpResult post(const std::string& url, std::string_view content_type, std::string_view body);
  HttpResult get(const std::string& url, const std::optional<BasicAuth>& auth);

 private:
  friend std::unique_ptr<HttpClient> build_http_client();
  explicit HttpClient(void* handle) : handle_(handle) {}
  HttpResult perform();
  void* handle_;
};

// Throws CommandError(kBuildClientFailed).
std::unique_ptr<HttpClient> build_http_client();

// "400 Bad Request"; a code without a standard phrase reads "<code> <unknown status code>".
std::string status_text(long status);

}  // namespace dkt::desktop
