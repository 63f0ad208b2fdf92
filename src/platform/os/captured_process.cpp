#include "platform/os/captured_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "platform/os/spawn.hpp"
#include "platform/os/sys.hpp"
#include "platform/os/unique_fd.hpp"

extern char** environ;

namespace zentravo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One turn of the wait loop reads at most this much from a pipe, so a writer that never pauses cannot
// keep the loop from its deadline.
constexpr std::size_t kReadsPerTurn = 8;
constexpr std::size_t kReadSize = 16384;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<UniqueFd> make_nonblocking(UniqueFd fd) {
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return fd;
}

struct StartedChild {
  ChildProcess child;
  UniqueFd out;
  UniqueFd err;
};

// The child's environment: this process's, with PATH replaced by the request's.
std::vector<std::string> child_environment(const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
  }
  env.push_back("PATH=" + path);
  return env;
}

Result<StartedChild> start_child(const CapturedRunRequest& request) {
  auto out = sys::pipe();
  if (!out) return to_error(out.error());
  auto err = sys::pipe();
  if (!err) return to_error(err.error());
  auto null_input = sys::open("/dev/null");
  if (!null_input) return to_error(null_input.error());
  auto out_read = make_nonblocking(std::move(out->read));
  if (!out_read) return out_read.error();
  auto err_read = make_nonblocking(std::move(err->read));
  if (!err_read) return err_read.error();

  SpawnSpec spec;
  spec.program = request.program;
  spec.args = request.args;
  spec.search_path = request.path;
  spec.env = child_environment(request.path);
  // A session of its own: its group can be killed whole, and it has no controlling terminal to stop on.
  spec.new_session = true;
  spec.standard_io[0] = null_input->get();
  spec.standard_io[1] = out->write.get();
  spec.standard_io[2] = err->write.get();
  auto child = spawn(spec);
  if (!child) return child.error();
  return StartedChild{std::move(*child), std::move(*out_read), std::move(*err_read)};
}

// Reads what the pipe holds now, a bounded amount. False once the pipe has reached its end or failed.
bool read_available(int fd, std::string& into, std::size_t limit) {
  char buffer[kReadSize];
  for (std::size_t turn = 0; turn < kReadsPerTurn; ++turn) {
    const auto n = sys::read(fd, std::span<char>(buffer, sizeof buffer));
    if (!n) return n.error().number == EAGAIN || n.error().number == EWOULDBLOCK;
    if (*n == 0) return false;
    const std::size_t room = limit - std::min(into.size(), limit);
    into.append(buffer, std::min(room, *n));
  }
  return true;
}

}  // namespace

Result<CapturedRun> run_captured(const CapturedRunRequest& request) {
  auto child = start_child(request);
  if (!child) return child.error();
  const ChildProcess& process = child->child;

  CapturedRun run;
  bool out_open = true;
  bool err_open = true;
  while (true) {
    if (!run.exit_code) {
      // The ended child stays unreaped, so its pid, which is also its group's id, cannot be given to
      // another process before the group is signalled below.
      auto ended = process.peek_exit();
      if (!ended) return ended.error();
      if (*ended) run.exit_code = static_cast<int>(**ended);
    }
    if (run.exit_code && !out_open && !err_open) {
      run.output_complete = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= request.deadline) break;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(request.deadline - now);
    if (!run.exit_code) wait = std::min(wait, request.poll_interval);
    pollfd fds[2] = {{out_open ? child->out.get() : -1, POLLIN, 0},
                     {err_open ? child->err.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      break;  // the pipes cannot be watched: end as at the deadline
    }
    if (out_open && fds[0].revents != 0)
      out_open = read_available(child->out.get(), run.standard_output, request.output_limit);
    if (err_open && fds[1].revents != 0)
      err_open = read_available(child->err.get(), run.standard_error, request.output_limit);
  }

  if (!run.output_complete) {
    // The child, or something it started, is still there at the deadline. The pid is unreaped, so both
    // signals reach this child's own group and this child, never a stranger.
    ignore_result(process.kill_group(Signal::kill), "a group with nobody left is what the kill is for");
    ignore_result(process.kill(Signal::kill),
                  "whichever signal finds nobody left, the wait below still ends the run");
  }
  auto code = process.wait();
  if (!code) return code.error();
  if (run.exit_code) run.exit_code = static_cast<int>(*code);
  return run;
}

}  // namespace zentravo::platform
