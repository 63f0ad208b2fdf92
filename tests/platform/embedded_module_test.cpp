#include "platform/os/embedded_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zentravo::platform {
namespace {

std::vector<unsigned char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A real shared object of the machine, as bytes: the maths library this test already runs with.
double (*const system_cosine)(double) = &::cos;

std::vector<unsigned char> maths_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(system_cosine), &info) == 0) return {};
  return file_bytes(info.dli_fname);
}

// Descriptors of this process holding a module's memory file, and whether all are close-on-exec.
struct MemoryFiles {
  int count = 0;
  bool all_close_on_exec = true;
};

MemoryFiles memory_files() {
  MemoryFiles out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().find("zentravo-desktop-module") ==
        std::string::npos) {
      continue;
    }
    ++out.count;
    const int fd = std::stoi(entry.path().filename().string());
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) out.all_close_on_exec = false;
  }
  return out;
}

TEST(EmbeddedModule, LoadsFromMemoryOrSaysWhichStepFailed) {
  const std::vector<unsigned char> maths = maths_library();
  ASSERT_FALSE(maths.empty());
  const std::string garbage = "not a shared object";
  struct Case {
    const char* name;
    std::vector<unsigned char> image;
    const char* entry;
    std::string error_prefix;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"object with the entry", maths, "cos", ""},
      {"object without the entry", maths, "zentravo_no_such_entry",
       "the desktop module has no entry zentravo_no_such_entry: "},
      {"bytes that are no object",
       {garbage.begin(), garbage.end()},
       "cos",
       "cannot load the desktop module: "},
      {"no bytes", {}, "cos", "cannot load the desktop module: "},
  };
  int loaded_count = 0;
  for (const auto& c : cases) {
    auto loaded = load_embedded_module(c.image, c.entry);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text;
      // A second copy, loaded from the bytes, not the one this process already maps.
      const auto cosine = reinterpret_cast<double (*)(double)>(reinterpret_cast<void*>(*loaded));
      EXPECT_NE(reinterpret_cast<void*>(cosine), reinterpret_cast<void*>(system_cosine));
      EXPECT_EQ(cosine(0.0), 1.0);
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().text.rfind(c.error_prefix, 0), 0u) << c.name << ": " << loaded.error().text;
      EXPECT_GT(loaded.error().text.size(), c.error_prefix.size())
          << c.name << ": the loader's reason is missing";
    }
    if (c.error_prefix.empty()) ++loaded_count;
    // A failed load leaves nothing open; a loaded module keeps its file, never inherited by a child.
    const MemoryFiles files = memory_files();
    EXPECT_EQ(files.count, loaded_count) << c.name;
    EXPECT_TRUE(files.all_close_on_exec) << c.name;
  }
}

}  // namespace
}  // namespace zentravo::platform
