/*
 * Opens a loopback listener in the constructor and serves it from one background thread, so a test
 * can point a client at url() as soon as the object exists. Connections are handled strictly in
 * turn: each is read, recorded, answered, held and closed before the next is accepted. The test
 * thread sees progress through an atomic counter and a mutex-guarded copy of the latest request.
 * Destruction raises a stop flag and joins the thread.
 */
#pragma once
// A one-connection HTTP stand-in for the desktop's endpoint: it accepts on 127.0.0.1, keeps the request
// bytes it receives (head and as much body as Content-Length announces), answers with bytes the test
// chose (at once, or one byte per `drip` interval until the client goes away), optionally holds the
// connection open for a while, then closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace zentravo::testing {

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::string answer,
                              std::chrono::milliseconds hold_open = std::chrono::milliseconds(0),
                              std::chrono::milliseconds drip = std::chrono::milliseconds(0))
      : answer_(std::move(answer)), hold_open_(hold_open), drip_(drip) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    // The port was left at zero, so the kernel picked a free one at bind; getsockname reads it
    // back.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    // Join before closing, so the thread never polls a closed or reused descriptor. A silent
    // client can delay the join until the deadline in read_request(), which doesn't check this
    // flag.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/v1/terminal-events") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Counted before the request is read, so a nonzero count doesn't mean request() is filled yet.
  int connections() const { return connections_; }
  std::string request() {
    std::lock_guard g(lock_);
    return request_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short timeout lets the loop notice stop_ when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string got = read_request(fd);
      {
        std::lock_guard g(lock_);
        request_ = got;
      }
      std::size_t sent = 0;
      while (drip_.count() > 0 && sent < answer_.size() && !stop_) {
        // MSG_NOSIGNAL turns a departed client into a failed send instead of a SIGPIPE that would
        // end the test process.
        if (::send(fd, answer_.data() + sent, 1, MSG_NOSIGNAL) <= 0) break;
        ++sent;
        pause(drip_);
      }
      while (drip_.count() == 0 && sent < answer_.size()) {
        const ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      const auto until = std::chrono::steady_clock::now() + hold_open_;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(fd);
    }
  }

  // Sleeps in 10 ms slices so that stop_ cuts it short; 25 ms therefore takes about three slices.
  void pause(std::chrono::milliseconds interval) {
    const auto until = std::chrono::steady_clock::now() + interval;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static std::string read_request(int fd) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        // Skips the 16 characters of the header name, colon and space. With head_end at 80 and a
        // length of 20, reading stops at 104 bytes; without the header, the blank line ends it.
        const std::size_t length =
            at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
        if (got.size() >= head_end + 4 + length) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  std::string answer_;
  std::chrono::milliseconds hold_open_;
  std::chrono::milliseconds drip_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::string request_;
  std::thread thread_;
};

}  // namespace zentravo::testing
