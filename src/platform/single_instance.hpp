#pragma once
// One desktop per user, identifier and data root. The first start listens on an abstract Unix socket
// (it vanishes with the process, so nothing stale is ever left behind, and no D-Bus session bus is
// needed); a later start connects, hands over its working folder and arguments, and exits.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace zentravo::platform {

class SingleInstance {
 public:
  using Handler = std::function<void(std::string cwd, std::vector<std::string> args)>;

  // The socket name for an identifier and the data root it keeps its files under.
  static std::string instance_key(std::string_view identifier, std::string_view data_root);

  // Either this process is now the instance (a value), or another one took the handed-over arguments
  // (an empty pointer: the caller exits with 0). An error means neither could be established.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& key, const std::string& cwd,
                                                         const std::vector<std::string>& args);

  ~SingleInstance();

  // Starts delivering hand-overs to `handler`, on a thread of its own.
  void listen(Handler handler);

 private:
  explicit SingleInstance(UniqueFd socket) : socket_(std::move(socket)) {}
  UniqueFd socket_;
  UniqueFd wake_;  // closing the write end wakes the accept loop
  UniqueFd wake_write_;
  std::thread thread_;
};

}  // namespace zentravo::platform
