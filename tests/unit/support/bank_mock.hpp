// Loopback stand-ins for the bank-data services: an HTTP server on 127.0.0.1 that records
// every request with the time it came and answers each path from a script (queued answers
// first, then the path's standing answer or responder), and a raw responder for replies no
// well-behaved server sends.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dkt::test {

class BankMock {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string target;  // path and query as requested
    httplib::Headers headers;
    std::string body;
    std::chrono::system_clock::time_point at;  // when it came in
    nlohmann::json json() const { return nlohmann::json::parse(body); }
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "<none>" : it->second;
    }
  };
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Responder = std::function<Answer(const Seen&)>;

  BankMock() {
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(5, 0);
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.target, req.headers, req.body,
                       std::chrono::system_clock::now()});
      Answer a{404, R"({"error_message": "no answer scripted"})"};
      auto queued = queued_.find(req.path);
      if (queued != queued_.end() && !queued->second.empty()) {
        a = queued->second.front();
        queued->second.pop_front();
      } else if (auto responder = responders_.find(req.path); responder != responders_.end()) {
        a = responder->second(seen_.back());
      } else if (auto standing = standing_.find(req.path); standing != standing_.end()) {
        a = standing->second;
      }
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BankMock() {
    server_.stop();
    thread_.join();
  }
  BankMock(const BankMock&) = delete;
  BankMock& operator=(const BankMock&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Every later request of the path gets this.
  void answer(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    standing_[path] = {status, body};
  }
  void answer(const std::string& path, const nlohmann::json& body) {
    answer(path, 200, body.dump());
  }
  // Every later request of the path is answered by this, called with the request.
  void respond(const std::string& path, Responder responder) {
    std::lock_guard lock(mutex_);
    responders_[path] = std::move(responder);
  }
  // The next request of the path gets this, before any standing answer.
  void queue(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    queued_[path].push_back({status, body});
  }
  void queue(const std::string& path, const nlohmann::json& body) { queue(path, 200, body.dump()); }

  std::vector<Seen> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Seen> requests(const std::string& path) {
    std::vector<Seen> out;
    for (auto& s : requests()) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Answer> standing_;
  std::map<std::string, Responder> responders_;
  std::vector<Seen> seen_;
};

// Answers every connection with the same bytes and closes it, whatever was asked; for
// replies that break off. Serves for at most ten seconds.
class RawResponder {
 public:
  explicit RawResponder(std::string bytes) : bytes_(std::move(bytes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("could not open a loopback responder");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      // Read the request head, then answer and hang up.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ssize_t ignored = ::write(client, bytes_.data(), bytes_.size());
      (void)ignored;
      ::shutdown(client, SHUT_RDWR);
      ::close(client);
    }
  }

  std::string bytes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace dkt::test
