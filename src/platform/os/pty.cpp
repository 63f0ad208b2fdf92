/*
 * Opens a pseudo terminal, runs one program on its slave side, and moves bytes and the window size
 * through the master. Pty::open makes both sides and sets the size before a program can see the
 * terminal; spawn then uses up the slave, so an opened terminal gets one start. The free functions
 * take a bare descriptor and so work on the master and on its duplicates alike.
 */
#include "platform/os/pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::platform {
namespace {

Error errno_error(int number) {
  return fail(os_error_text(number));
}

std::string_view path_of_env(const std::vector<std::string>& env) {
  // The first PATH entry wins. The view points into env and must not outlive it; without such an
  // entry it is empty.
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return {};
}

}  // namespace

// --- Pty --------------------------------------------------------------------------------------------

Result<Pty> Pty::open(PtySize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return errno_error(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return errno_error(errno);
  char name[128];
  // ptsname_r returns its error number, so rc is reported here and not errno.
  if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return errno_error(rc);
  // O_NOCTTY keeps the slave from becoming this process's own controlling terminal; it is meant
  // for the child's session.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return errno_error(errno);
  if (auto sized = resize_pty(master.get(), size); !sized) return sized.error();
  return Pty(std::move(master), std::move(slave));
}

Result<UniqueFd> Pty::clone_reader() const {
  // The duplicate shares the master's open file description: closing it leaves master_ open, but a
  // status flag such as O_NONBLOCK set on one applies to both.
  UniqueFd copy(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return errno_error(errno);
  return copy;
}

Result<UniqueFd> Pty::take_writer() const {
  return clone_reader();
}

Result<ChildProcess> Pty::spawn(const PtyCommand& command) {
  // Moved out before anything can fail, so a second call stops at the check below even when the
  // first start did not succeed.
  UniqueFd slave = std::move(slave_);
  if (!slave) return fail("the terminal's child side was already released");
  SpawnSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.search_path = std::string(path_of_env(command.env));
  spec.env = command.env;
  spec.cwd = command.cwd;
  spec.controlling_terminal = slave.get();
  spec.inherited_socket = command.inherited_socket;
  spec.unexplained_failure = "the terminal program could not be started";
  // This process's copy of the child side goes whatever the outcome, so that the master reads the end
  // of output once the child's session has let go of the terminal.
  auto child = platform::spawn(spec);
  slave.reset();
  return child;
}

Result<void> resize_pty(int master_fd, PtySize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return errno_error(errno);
  return {};
}

Result<std::size_t> read_pty(int fd, std::span<char> buffer) {
  auto n = sys::read(fd, buffer);
  if (n) return *n;
  // A master whose slave side has been closed by every holder reports EIO once its buffer is empty.
  if (n.error().number == EIO) return std::size_t{0};
  return to_error(n.error());
}

Result<void> write_pty(int fd, std::string_view bytes) {
  if (auto written = sys::write_all(fd, bytes); !written) return to_error(written.error());
  return {};
}

}  // namespace zentravo::platform
