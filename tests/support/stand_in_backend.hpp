#pragma once
// A stand-in backend on 127.0.0.1 for tests: it accepts one connection at a time, reads the request head,
// records it, and writes the reply the test scripted for it (optionally in two parts with a pause in
// between, to play a slow backend). Stopping it interrupts any pause at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentravo::testing {

struct BackendReply {
  std::string head_and_body;           // written at once
  std::chrono::milliseconds pause{0};  // then this long a pause
  std::string rest;                    // then this, unless the pause was interrupted
};

// "HTTP/1.1 {status} X\r\n" with Content-Length and Connection: close, then the body.
inline BackendReply http_reply(int status, const std::string& body, const std::string& extra_headers = "") {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body,
          std::chrono::milliseconds(0), ""};
}

class StandInBackend {
 public:
  using Script = std::function<BackendReply(const std::string& request_head)>;

  explicit StandInBackend(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  StandInBackend(const StandInBackend&) = delete;
  StandInBackend& operator=(const StandInBackend&) = delete;
  ~StandInBackend() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard g(lock_);
    return requests_;
  }

 private:
  // True when the descriptor became ready, false when the backend is stopping (or the wait ran out).
  bool wait_for(int fd, short events, int timeout_ms) {
    pollfd fds[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return false;
    return (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
  }

  void serve() {
    while (wait_for(listener_, POLLIN, -1)) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && wait_for(conn, POLLIN, 5000)) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard g(lock_);
        requests_.push_back(head);
      }
      BackendReply reply = script_(head);
      send_all(conn, reply.head_and_body);
      if (reply.pause.count() > 0) {
        pollfd fd{stop_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(reply.pause.count())) == 0) send_all(conn, reply.rest);
      } else {
        send_all(conn, reply.rest);
      }
      ::shutdown(conn, SHUT_WR);
      // Let the client read to the end before the connection goes.
      while (wait_for(conn, POLLIN, 2000) && ::recv(conn, buf, sizeof buf, 0) > 0) {
      }
      ::close(conn);
    }
  }

  static void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  Script script_;
  int listener_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

}  // namespace zentravo::testing
