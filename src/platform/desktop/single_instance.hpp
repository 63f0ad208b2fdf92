#pragma once
// One desktop per user, identifier and data root. The first start listens on an abstract Unix socket
// (it vanishes with the process, so nothing stale is ever left behind, and no D-Bus session bus is
// needed); a later start connects, hands over its working folder and arguments, and exits.
// An abstract name can be reached, and bound, by any local user: only a peer of this desktop's own user
// is heard, and a start hands nothing over to a listener of another user.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "platform/os/unique_fd.hpp"

namespace zentravo::platform {

class SingleInstance {
 public:
  using Handler = std::function<void(std::string cwd, std::vector<std::string> args)>;

  // Far above any real hand-over (a working folder, a few arguments and deep links): a larger one is
  // refused by both ends.
  static constexpr std::size_t kMaxHandOverBytes = std::size_t{1} << 20;
  // How long one peer may take to send its whole hand-over; a slower one is cut off so it cannot hold
  // up the starts queued behind it.
  static constexpr std::chrono::milliseconds kHandOverDeadline{3000};

  // The socket name for an identifier and the data root it keeps its files under.
  static std::string instance_key(std::string_view identifier, std::string_view data_root);

  // Either this process is now the instance (a value), or another one took the handed-over arguments
  // (an empty pointer: the caller exits with 0). An error means neither could be established, among
  // them a name held by a process of another user, to which nothing is sent.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& key, const std::string& cwd,
                                                         const std::vector<std::string>& args);

  ~SingleInstance();

  // Starts delivering hand-overs to `handler`, on a thread of its own. `deadline` bounds the reading of
  // each hand-over as a whole.
  void listen(Handler handler, std::chrono::milliseconds deadline = kHandOverDeadline);

 private:
  explicit SingleInstance(UniqueFd socket) : socket_(std::move(socket)) {}
  UniqueFd socket_;
  UniqueFd wake_;  // closing the write end wakes the accept loop
  UniqueFd wake_write_;
  std::jthread thread_;
};

}  // namespace zentravo::platform
