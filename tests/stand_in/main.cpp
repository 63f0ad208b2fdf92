// zentravo-stand-in-backend: the stand-in backend as a program, for signing in on the "Local" environment
// (http://localhost:3000) without any network, and for tests that need a whole backend. The first line
// on standard output is {"port":N}; then one line for each code issued and each device that comes online.
// It runs until interrupted (Ctrl-C) or terminated.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "stand_in/stand_in_service.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: zentravo-stand-in-backend [--port N]\n"
    "  Serves the backend's sign-in, workspace and device-link API on 127.0.0.1 and ::1 (port 3000 unless\n"
    "  given; 0 picks a free one) with everything kept in memory. Sign in with any e-mail address and the\n"
    "  code printed here.\n";

}  // namespace

int main(int argc, char** argv) {
  zentravo::stand_in::ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    unsigned port = 0;
    const std::string_view value = i + 1 < argc ? std::string_view(argv[i + 1]) : std::string_view();
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), port);
    if (arg != "--port" || value.empty() || parsed.ec != std::errc() ||
        parsed.ptr != value.data() + value.size() || port > 65535) {
      std::cerr << kUsage;
      return 2;
    }
    options.port = static_cast<std::uint16_t>(port);
    ++i;
  }

  // Taken by `sigwait` below, never by a handler: blocked before the server's thread exists, which
  // inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::mutex output;
  auto print = [&output](const std::string& line) {
    std::lock_guard guard(output);
    std::cout << line << std::endl;
  };
  try {
    zentravo::stand_in::StandInService service(options, print);
    {
      // Whoever reads the port may call at once, so the API is served before the line goes out; holding
      // the output meanwhile keeps the line first.
      std::lock_guard guard(output);
      service.start();
      std::cout << "{\"port\":" << service.port() << "}" << std::endl;
    }
    std::cerr << "stand-in backend on http://localhost:" << service.port() << " (Ctrl-C stops it)"
              << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "could not start the stand-in backend on port " << options.port << ": " << e.what()
              << std::endl;
    return 1;
  }
  return 0;
}
