#pragma once
// One desktop per user, identifier and data root. The first start listens on a socket file in a folder
// only this user can enter (the user's runtime folder, or a private folder of the data folder where
// there is none), so no other local user can take the name before it or reach it; a later start
// connects, hands over its working folder and arguments, and exits.
//
// The instance holds a lock on a file beside the socket for as long as it lives: a start that gets the
// lock knows that nobody listens, and takes over whatever socket file a stopped desktop left behind. A
// start that does not get it hands over, within one deadline for the whole of it (connect, send and the
// running desktop's reading), so a desktop that never accepts cannot hold a start for good. Peer
// credentials are still checked both ways: only this user's own processes are served.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
  // How long a later start may take to hand over, from its first connect to the running desktop's
  // reply; a few slow peers ahead of it in the queue fit in it.
  static constexpr std::chrono::milliseconds kStartDeadline{10000};
  // Refusals are logged at most this often; the ones in between are counted in the next line.
  static constexpr std::chrono::milliseconds kRefusalLogInterval{1000};

  // Where the desktop for `identifier` with the data root `data_root` listens: in $XDG_RUNTIME_DIR when it
  // is an absolute path to a folder of this user with mode 0700, else in a private folder of the data
  // folder (`data_root`/`identifier`). A runtime folder that is set but not such a folder is not used,
  // and the log says why. Creates nothing.
  static Result<std::filesystem::path> socket_path(std::string_view identifier,
                                                   const std::filesystem::path& data_root);

  // Either this process is now the instance (a value), or another one took the handed-over arguments
  // (an empty pointer: the caller exits with 0). An error means neither could be established within
  // `deadline`; nothing is ever sent to a listener of another user. Creates the socket's folder (0700)
  // when it is missing and refuses one that is not this user's own with mode 0700.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket_path,
                                                         const std::string& cwd,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::milliseconds deadline = kStartDeadline);

  // Stops listening and removes the socket file, then lets go of the lock.
  ~SingleInstance();

  // Starts delivering hand-overs to `handler`, on a thread of its own. `deadline` bounds the reading of
  // each hand-over as a whole.
  void listen(Handler handler, std::chrono::milliseconds deadline = kHandOverDeadline);

 private:
  // Listens on `path` as the instance, with `lock` held.
  static Result<std::unique_ptr<SingleInstance>> become_instance(const std::filesystem::path& path,
                                                                 UniqueFd lock);
  SingleInstance(UniqueFd socket, UniqueFd lock, std::filesystem::path path)
      : socket_(std::move(socket)), lock_(std::move(lock)), path_(std::move(path)) {}
  UniqueFd socket_;
  UniqueFd lock_;  // held for the instance's whole life
  std::filesystem::path path_;
  UniqueFd wake_;  // closing the write end wakes the accept loop
  UniqueFd wake_write_;
  std::jthread thread_;
};

}  // namespace zentravo::platform
