// One Messages API call over HTTPS (libcurl). The API key travels only in its request
// header: it is never part of an error text, a log line or a file.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "processing/json/document.hpp"

namespace dkt::llm {

struct Message {
  std::string role;
  std::string content;
};

struct MessagesRequest {
  std::string model;
  int max_tokens = 0;
  std::string system;
  std::vector<Message> messages;
};

// ANTHROPIC_BASE_URL when set and not empty, otherwise the public API.
std::string base_url();

// Whole-request limit: 90 s, or DKT_LLM_TIMEOUT_MS milliseconds when that is set.
std::chrono::milliseconds request_timeout();

// POSTs the request to <base>/v1/messages, no retries, and answers the reply's "content"
// blocks. Throws TimeoutError when the limit passes, OSError on a transport failure and
// RuntimeError on an error status or a reply that is not a message.
Json create_message(const std::string& api_key, const MessagesRequest& request);

}  // namespace dkt::llm
