/*
 * Wraps one libcurl easy handle per HttpClient. build_http_client runs libcurl's process-wide
 * initialisation once and sets the fixed options. post and get set the URL, method, headers or
 * credentials for each request on that same handle. perform then runs the transfer, collects the
 * body and classifies the outcome by whether a response status arrived. status_text names HTTP
 * codes for the callers that word failures.
 */
#include "src/connectors/http_client.hpp"

#include <curl/curl.h>

#include <map>

#include "src/commands/reply.hpp"

namespace dkt::desktop {

namespace {

// CURLOPT_TIMEOUT bounds the whole transfer, connection and body together.
constexpr long kTimeoutSeconds = 60;

// This is libcurl's write callback: it appends each chunk to the string given as WRITEDATA.
// Returning fewer bytes than size*count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

CURL* curl(void* handle) {
  return static_cast<CURL*>(handle);
}

// Owns the header list, so it is freed on every return path. add keeps the old list when
// curl_slist_append returns null, so the earlier entries are still freed.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) return false;
    list = grown;
    return true;
  }
};

}  // namespace

std::unique_ptr<HttpClient> build_http_client() {
  // A function-local static makes curl_global_init run once per process, on the first build; every
  // later call reuses the saved result.
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) throw CommandError(kBuildClientFailed);
  CURL* h = curl_easy_init();
  if (!h) throw CommandError(kBuildClientFailed);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "ducatly-desktop/1.0");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
  // Restricts the handle to http and https, so a URL with any other scheme is refused.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  return std::unique_ptr<HttpClient>(new HttpClient(h));
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(curl(handle_));
}

HttpResult HttpClient::post(const std::string& url, std::string_view content_type,
                            std::string_view body) {
  CURL* h = curl(handle_);
  HeaderList headers;
  // An empty "Expect:" spares the 100-continue round trip; an empty "Content-Type:" drops
  // the form type libcurl would otherwise claim.
  std::string type_line = "Content-Type:";
  if (!content_type.empty()) type_line += " " + std::string(content_type);
  // If either header cannot be added, the default result (not_sent, status 0) comes back and no
  // request is made.
  if (!headers.add(type_line) || !headers.add("Expect:")) {
    return {};
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // POSTFIELDS points at the caller's bytes instead of copying them, so `body` must outlive
  // perform, which it does here. The explicit size lets the body contain zero bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  HttpResult result = perform();
  // The list is freed when `headers` leaves scope, so the reused handle must stop pointing at it
  // before any later request.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  return result;
}

HttpResult HttpClient::get(const std::string& url, const std::optional<BasicAuth>& auth) {
  CURL* h = curl(handle_);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Switches the reused handle back to GET after an earlier post.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, auth->password.c_str());
  }
  return perform();
}

// Used by both post and get. The write target is set on each call because `result` is a new local
// every time.
HttpResult HttpClient::perform() {
  CURL* h = curl(handle_);
  HttpResult result;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
  CURLcode rc = curl_easy_perform(h);
  // The response code stays 0 when no status line arrived, and that is what separates not_sent
  // from body_unreadable below.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  if (rc == CURLE_OK) {
    result.outcome = HttpResult::Outcome::done;
  } else {
    // A status line that arrived means the request went out and the body failed.
    result.outcome =
        result.status != 0 ? HttpResult::Outcome::body_unreadable : HttpResult::Outcome::not_sent;
    // A partial body from a failed transfer is discarded, so callers never read truncated text.
    result.body.clear();
  }
  return result;
}

std::string status_text(long status) {
  static const std::map<long, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // For example, 429 gives "429 Too Many Requests" and 299 gives "299 <unknown status code>".
  auto it = phrases.find(status);
  return std::to_string(status) + " " +
         (it == phrases.end() ? "<unknown status code>" : it->second);
}

}  // namespace dkt::desktop
