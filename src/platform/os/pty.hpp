#pragma once
// POSIX pseudo terminals: a master side the desktop keeps (reader, writer, resize) and a slave side on
// which one program runs as a session leader with the terminal as its controlling terminal.
//
// Every descriptor made here is close-on-exec, so no other child ever inherits a terminal side: an
// inherited slave would keep the master from ever seeing the end of output.
//
// Thread affinity: any thread; blocking calls say so.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/os/child_process.hpp"
#include "platform/os/spawn.hpp"
#include "platform/os/unique_fd.hpp"

namespace zentravo::platform {

struct PtySize {
  std::uint16_t rows = 32;
  std::uint16_t cols = 120;
};

// What runs on the slave side. `program` is a path, or a bare name looked up in the PATH of `env`;
// `args` come after argv[0], which is `program` as given. `env` holds "NAME=value" entries, and is the
// child's whole environment.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;
  // A socket the program holds at `kInheritedDescriptor` (see `SpawnSpec`); -1 for none.
  int inherited_socket = -1;
};

class Pty {
 public:
  // Opens a terminal of the given size (rows, columns, no pixel size). Errors are the system's text.
  static Result<Pty> open(PtySize size);

  Pty(Pty&&) noexcept = default;
  Pty& operator=(Pty&&) noexcept = default;

  int master() const { return master_.get(); }
  // New descriptors of the master for the output reader and the input writer, independent of this one.
  Result<UniqueFd> clone_reader() const;
  Result<UniqueFd> take_writer() const;
  // The master itself, for resizing; the Pty keeps nothing afterwards but the slave.
  UniqueFd take_master() { return std::move(master_); }

  // Starts `command` on the slave side in a new session whose controlling terminal is the slave, and
  // closes this process's copy of the slave whatever the outcome, so that the master reads the end of
  // output once the child's session has let go of the terminal. Returns when the program has been
  // executed; an exec failure is reported here ("No such file or directory (os error 2)", ...).
  Result<ChildProcess> spawn(const PtyCommand& command);

  void release_slave() { slave_.reset(); }

 private:
  Pty(UniqueFd master, UniqueFd slave) : master_(std::move(master)), slave_(std::move(slave)) {}
  UniqueFd master_;
  UniqueFd slave_;
};

// TIOCSWINSZ on a master.
Result<void> resize_pty(int master_fd, PtySize size);

// One read of at most `buffer.size()` bytes. 0 is the end of output: the slave side is gone (EIO on a
// master), or end of file on any other descriptor. Retries on EINTR. Blocking.
Result<std::size_t> read_pty(int fd, std::span<char> buffer);

// Writes every byte, retrying on EINTR and short writes. Blocking.
Result<void> write_pty(int fd, std::string_view bytes);

}  // namespace zentravo::platform
