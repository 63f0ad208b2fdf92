// Runs a program and writes its own peak resident memory, in KiB, to a file:
//   bench_peak OUTPUT PROGRAM [ARGUMENTS...]
// A program spawned straight from a benchmark starts on the benchmark's memory until it executes, and the
// kernel keeps that as the program's peak; forked from this small process instead, the peak is the
// program's own. Standard input, output and error are passed on; the exit code is the program's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 2;
  std::ofstream(argv[1]) << usage.ru_maxrss << '\n';
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
