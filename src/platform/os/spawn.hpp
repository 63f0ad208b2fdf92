#pragma once
// Starting a program as a child: everything it needs (the resolved path, argv, the environment, the
// descriptors) is prepared before fork, the child makes only async-signal-safe calls until exec, and an
// exec failure comes back through a close-on-exec pipe as the system's error. Every child starts with
// every signal at its default and none blocked (this process may ignore SIGPIPE or block signals on its
// threads), and with nothing inherited but its standard descriptors and, when asked for, one socket
// at `kInheritedDescriptor`.
//
// Thread affinity: any thread; returns once the program has been executed or has failed to be.
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/os/child_process.hpp"

namespace zentravo::platform {

// Where a child finds the one socket it inherits: the first descriptor after the standard three.
inline constexpr int kInheritedDescriptor = 3;

struct SpawnSpec {
  std::string program;            // a path, or a bare name looked up in `search_path`
  std::vector<std::string> args;  // after argv[0], which is `program` as given
  std::string search_path;        // a PATH text for the lookup
  // "NAME=value" entries, the child's whole environment; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: this process's working folder

  // A session of its own (setsid), so its group can be stopped whole and no terminal hangs it up.
  bool new_session = false;
  // A terminal's child side: the child's session takes it as its controlling terminal and standard
  // input, output and error. Implies a new session.
  int controlling_terminal = -1;
  // Descriptors for standard input, output and error; -1 keeps this process's. Ignored for a terminal.
  int standard_io[3] = {-1, -1, -1};
  // A descriptor (one end of an `open_socket_pair`) the child holds at `kInheritedDescriptor` across
  // exec; -1 for none. It stays close-on-exec here, so no other child of this process ever holds it.
  int inherited_socket = -1;
  // The error when the child failed before exec without saying why.
  std::string unexplained_failure = "the program could not be started";
};

// The error is the system's text: "No such file or directory (os error 2)" for a program not found,
// or the reason exec failed (the child is then already reaped).
Result<ChildProcess> spawn(const SpawnSpec& spec);

// The PATH of this process, or the system's default when it has none.
std::string own_search_path();

// A regular file this process may execute.
bool is_executable_file(const std::string& path);

// A program name resolved against a PATH text (split on ":"; an empty entry is the working folder):
// a name with a "/" as it is, else the first executable regular file. None when nothing matches.
std::optional<std::string> resolve_program(std::string_view program, std::string_view path_text);

}  // namespace zentravo::platform
