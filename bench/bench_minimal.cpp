// The baseline of the helper-mode benchmarks: about the smallest C++ program, linked with the same C++
// runtime as the executable. Given "wait", it stays until its standard input closes, as a resident
// helper stays beside its terminal.
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "wait") {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  return 0;
}
