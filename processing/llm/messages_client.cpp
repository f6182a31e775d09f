/*
 * Sends one request to the messages endpoint with libcurl and returns the content blocks of the
 * reply. create_message builds the header list, takes the base URL and the time limit from the
 * environment through base_url and request_timeout, serializes the request with request_body, and
 * gathers the reply body through collect. A timeout, a transport failure, an error status and a
 * malformed reply each raise their own exception; texts built from curl's message or the reply
 * body pass through redact, which masks the key wherever it occurs.
 */
#include "processing/llm/messages_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "processing/errors.hpp"
#include "processing/json/parse.hpp"

namespace dkt::llm {

namespace {

constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";
constexpr const char* kApiVersion = "2023-06-01";
constexpr std::chrono::milliseconds kDefaultTimeout{90'000};
constexpr std::chrono::milliseconds kConnectTimeout{15'000};

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the full size, since any other count makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// An error text from the service could quote what it was sent.
std::string redact(std::string text, const std::string& secret) {
  static const std::string mask = "[redacted]";
  if (secret.empty()) return text;
  // The search resumes after the inserted mask, so a mask is never searched again; an empty key
  // returns early because an empty pattern would match at every position.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + mask.size())) {
    text.replace(at, secret.size(), mask);
  }
  return text;
}

// Builds the suffix for an error status from a reply shaped {"error": {"type", "message"}}: "
// (type: message)" with both, only the one present in parentheses, and an empty string when the
// body is not such JSON or has neither.
std::string error_detail(const std::string& body) {
  Json reply = parse_json_or_discarded(body);
  if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object()) return "";
  const Json& error = reply["error"];
  auto text_of = [&](const char* name) {
    auto it = error.find(name);
    return it != error.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string type = text_of("type");
  const std::string message = text_of("message");
  if (type.empty() && message.empty()) return "";
  if (type.empty() || message.empty()) return " (" + type + message + ")";
  return " (" + type + ": " + message + ")";
}

// The messages keep their given order, each as a role/content pair.
Json request_body(const MessagesRequest& request) {
  Json messages = Json::array();
  for (const Message& m : request.messages) {
    messages.push_back({{"role", m.role}, {"content", m.content}});
  }
  return {{"model", request.model},
          {"max_tokens", request.max_tokens},
          {"system", request.system},
          {"messages", std::move(messages)}};
}

}  // namespace

// Trailing slashes are stripped so that appending "/v1/messages" yields a single slash, even for a
// base ending in "//".
std::string base_url() {
  const char* env = std::getenv("ANTHROPIC_BASE_URL");
  std::string url = env && *env ? env : kDefaultBaseUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The variable must be a whole positive number of milliseconds with nothing after it: "2500" gives
// 2.5 s, while "2500ms", "0" or "-1" fall back to the default.
std::chrono::milliseconds request_timeout() {
  const char* env = std::getenv("DKT_LLM_TIMEOUT_MS");
  if (!env || !*env) return kDefaultTimeout;
  long ms = 0;
  const char* end = env + std::char_traits<char>::length(env);
  auto [ptr, ec] = std::from_chars(env, end, ms);
  if (ec != std::errc() || ptr != end || ms <= 0) return kDefaultTimeout;
  return std::chrono::milliseconds(ms);
}

Json create_message(const std::string& api_key, const MessagesRequest& request) {
  // The static runs curl_global_init once per process, on first use; its result is kept, so a
  // failed init makes every later call throw too.
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) throw OSError("libcurl could not be initialised");

  // The handle is cleaned up on every exit, including each throw below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw OSError("libcurl could not start a request");
  CURL* h = handle.get();

  // An empty "Expect:" spares the 100-continue round trip on larger bodies.
  curl_slist* list = nullptr;
  // Each append returns the new list head or null; on failure the list built so far is freed by
  // hand, because the unique_ptr below does not own it yet.
  for (const std::string& line :
       {"x-api-key: " + api_key, std::string("anthropic-version: ") + kApiVersion,
        std::string("content-type: application/json"), std::string("Expect:")}) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      throw OSError("libcurl could not build the request headers");
    }
    list = grown;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  const std::string url = base_url() + "/v1/messages";
  const std::string payload = request_body(request).dump();
  const std::chrono::milliseconds timeout = request_timeout();
  std::string reply;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, so a base URL with any other scheme fails in
  // curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // POSTFIELDS points into payload without copying it, so payload must stay alive until
  // curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  // curl writes its detailed message here on failure; the buffer starts zero-filled, so an empty
  // first byte means curl left none.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The connect limit is 15 s, or the whole limit when that is shorter: a 5000 ms limit also caps
  // the connect at 5 s.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(timeout, kConnectTimeout).count()));
  // Keeps curl from using signals for its time limits, which matters when requests run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  const CURLcode rc = curl_easy_perform(h);
  // A timeout is checked first so that it surfaces as TimeoutError rather than as a general
  // transport failure.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    throw TimeoutError("Messages request timed out after " + std::to_string(timeout.count()) +
                       " ms");
  }
  if (rc != CURLE_OK) {
    std::string why = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    throw OSError(redact("Messages request failed: " + why, api_key));
  }

  // curl treats any HTTP status as a successful transfer, so only this check turns a non-2xx reply
  // into an error, with the service's type and message appended.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    throw RuntimeError(redact(
        "Messages API answered HTTP " + std::to_string(status) + error_detail(reply), api_key));
  }
  // A 2xx body that is not JSON or lacks a content array throws as well; the content member is
  // moved out of the parsed reply.
  Json message = parse_json_or_discarded(reply);
  if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) {
    throw RuntimeError("Messages API reply has no content blocks");
  }
  return std::move(message["content"]);
}

}  // namespace dkt::llm
