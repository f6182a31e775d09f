// Test support for the categoriser: environment overrides, a loopback stand-in for the
// Messages API and a loopback port that refuses connections.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "processing/records/transaction.hpp"

namespace dkt::test {

// Sets (or unsets, for nullopt) one variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Messages API on 127.0.0.1: records every request and answers as told.
class MockMessagesApi {
 public:
  struct Seen {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
  };

  MockMessagesApi() {
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(5, 0);
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      seen_.push_back({req.method, req.path, req.headers, req.body});
      if (hang_) {
        // Held until the test ends; bounded so a broken client cannot stall the suite.
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return released_flag_; });
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    // Every path and the usual methods, so a wrong request is recorded rather than lost.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~MockMessagesApi() {
    {
      std::lock_guard lock(mutex_);
      released_flag_ = true;
    }
    released_.notify_all();
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A message whose content blocks are given as they stand.
  void answer_blocks(const Json& blocks) {
    answer(200, Json{{"id", "msg_1"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"content", blocks},
                     {"stop_reason", "end_turn"}}
                    .dump());
  }
  void answer_text(const std::string& text) {
    answer_blocks(Json::array({{{"type", "text"}, {"text", text}}}));
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  void hang() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }

  std::vector<Seen> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool released_flag_ = false;
  bool hang_ = false;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<Seen> seen_;
};

// A bound loopback port with no listener: connecting to it is refused.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("could not reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Records carrying only the given vendor keys, as the categoriser reads them.
inline std::vector<Transaction> with_keys(const std::vector<std::string>& keys) {
  std::vector<Transaction> txs;
  for (const std::string& key : keys) {
    Transaction tx;
    tx.id = "t_" + std::to_string(txs.size());
    tx.vendor_key = key;
    txs.push_back(tx);
  }
  return txs;
}

}  // namespace dkt::test
