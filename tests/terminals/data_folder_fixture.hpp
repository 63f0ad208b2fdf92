#pragma once
// A hand-made data folder for the terminal runtime's file tests: small files written into a temporary
// folder, read back byte for byte.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "support/subprocess.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals::testing {

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A journal: the magic, then one frame per (sequence, bytes).
inline std::string journal_bytes(std::initializer_list<std::pair<std::uint64_t, std::string_view>> frames) {
  std::string out("ZTOUT01\n", 8);
  for (const auto& [sequence, chunk] : frames) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((sequence >> (8 * i)) & 0xFF);
    const auto n = static_cast<std::uint32_t>(chunk.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += chunk;
  }
  return out;
}

inline TerminalRecord sample_record(std::string id, std::uint64_t created_at) {
  TerminalRecord r;
  r.id = std::move(id);
  r.scope_id = "scope-1";
  r.device_id = "device-1";
  r.workspace_id = "ws";
  r.channel_id = "ch";
  r.title = "Build";
  r.provider = TerminalProvider::codex;
  r.cwd = "/home/u/work";
  r.status = TerminalStatus::exited;
  r.launch_guard_version = 1;
  r.created_at = created_at;
  r.updated_at = created_at;
  return r;
}

// A runtime over a data folder: terminals.json and terminal-scrollback inside it.
struct DataFolder {
  zentravo::testing::TempDir dir;
  std::filesystem::path root{dir.path()};
  std::filesystem::path history = root / "terminals.json";
  std::filesystem::path journals = root / "terminal-scrollback";

  DataFolder() { std::filesystem::create_directory(journals); }

  std::unique_ptr<TerminalRuntime> runtime(std::shared_ptr<platform::App> app = nullptr) const {
    TerminalRuntimeConfig config;
    config.app = std::move(app);
    config.enabled = true;
    config.terminal_device_id = "device-1";
    config.history_path = history;
    config.journal_folder = journals;
    return std::make_unique<TerminalRuntime>(std::move(config));
  }
};

}  // namespace zentravo::terminals::testing
