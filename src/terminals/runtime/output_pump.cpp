#include "terminals/runtime/output_pump.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/json_writer.hpp"
#include "platform/pty.hpp"
#include "terminals/runtime/scrollback_journal.hpp"
#include "terminals/runtime/terminal_history.hpp"

namespace zentravo::terminals {
namespace {

void report(std::string_view text) {
  std::string line = "[desktop terminals] ";
  line += text;
  line += '\n';
  std::cerr << line << std::flush;
}

// A session leaves the sessions map for good (a new launch registers a new session), so one still
// registered after a save returned was registered while the save copied the live rings.
bool still_registered(TerminalRuntime& runtime, const std::string& terminal_id,
                      const TerminalSession& session) {
  return runtime.sessions().find(terminal_id).get() == &session;
}

// The chunks of one batch, in the order they were read, over one buffer.
struct OutputBatch {
  std::vector<char> buffer = std::vector<char>(kOutputBatchBytes);
  std::vector<std::string_view> chunks;
  bool ended = false;  // the output ended (0 bytes or a failed read) after these chunks
};

// One blocking read, then further reads for as long as output is waiting, up to the batch's size. Output
// that arrives while the pump flushes the previous batch is taken together, so a fast agent pays one
// flush per batch while a small write goes on after its first read without any wait.
void read_batch(int reader, OutputBatch& batch) {
  batch.chunks.clear();
  std::size_t used = 0;
  while (used < batch.buffer.size()) {
    if (!batch.chunks.empty()) {
      auto waiting = platform::pty_output_waiting(reader);
      if (!waiting || !*waiting) return;
    }
    const std::size_t room = std::min(kOutputReadBytes, batch.buffer.size() - used);
    auto read = platform::read_pty(reader, std::span<char>(batch.buffer.data() + used, room));
    if (!read || *read == 0) {
      batch.ended = true;
      return;
    }
    batch.chunks.emplace_back(batch.buffer.data() + used, *read);
    used += *read;
  }
}

void pump_chunks(OutputPumpState& state) {
  TerminalRuntime& runtime = *state.runtime;
  TerminalSession& session = *state.session;
  OutputBatch batch;
  // Set while the journal misses chunks that the ring holds; see the header.
  bool journal_behind = false;

  while (!batch.ended) {
    read_batch(state.reader.get(), batch);
    if (batch.chunks.empty()) return;

    bool write_frames = true;
    if (journal_behind) {
      auto saved = save_terminal_history(runtime);
      if (!saved) report("scrollback checkpoint failed: " + saved.error().text);
      if (saved && still_registered(runtime, state.terminal_id, session)) {
        journal_behind = false;
      } else {
        write_frames = false;
      }
    }

    Result<std::uint64_t> journal = fail("no frame was written");
    std::uint64_t first_sequence = 0;
    {
      // The journal is closed again before this lock goes, since a save may delete it.
      auto history = runtime.records().hold_history_write();
      if (write_frames) {
        journal = append_journal_frames(runtime.journal_folder, state.terminal_id,
                                        session.upcoming_sequence(), batch.chunks);
      }
      first_sequence = session.append_outputs(batch.chunks);
    }
    if (write_frames && !journal) {
      report(journal.error().text);
      journal_behind = true;
    }

    std::uint64_t sequence = first_sequence;
    for (std::size_t i = 0; i < batch.chunks.size(); ++i) {
      if (i > 0) sequence = next_output_sequence(sequence);
      broadcast_to_subscribers(session, output_channel_message(state.terminal_id, sequence, batch.chunks[i]));
    }

    if (write_frames && journal && *journal >= state.checkpoint_bytes) {
      if (auto saved = save_terminal_history(runtime); !saved) {
        report("scrollback checkpoint failed: " + saved.error().text);
      }
    }
  }
}

}  // namespace

std::string output_channel_message(std::string_view terminal_id, std::uint64_t sequence,
                                   std::string_view chunk) {
  std::string buf;
  buf.reserve(96 + terminal_id.size() + (chunk.size() + 2) / 3 * 4);
  JsonObjectWriter message(buf);
  message.string("event", "output");
  {
    JsonObjectWriter data(message.member("data"));
    data.string("terminalId", terminal_id);
    data.u64("sequence", sequence);
    // The Base64 alphabet needs no escaping.
    std::string& value = data.member("dataBase64");
    value += '"';
    value += encode_base64(chunk);
    value += '"';
    data.close();
  }
  message.close();
  return buf;
}

std::string exited_channel_message(std::string_view terminal_id, std::optional<std::uint32_t> exit_code) {
  std::string buf;
  JsonObjectWriter message(buf);
  message.string("event", "exited");
  {
    JsonObjectWriter data(message.member("data"));
    data.string("terminalId", terminal_id);
    if (exit_code) {
      data.u64("exitCode", *exit_code);
    } else {
      data.null("exitCode");
    }
    data.close();
  }
  message.close();
  return buf;
}

std::optional<std::string> write_channel_message(const std::string& message_json,
                                                 const std::string& subscription_id,
                                                 const platform::Channel& channel) {
  if (channel.send_json(message_json)) return std::nullopt;
  return subscription_id;
}

void broadcast_to_subscribers(TerminalSession& session, const std::string& message_json) {
  session.broadcast(message_json);
}

OutputSnapshot subscribe_session_output(TerminalSession& session, const std::string& subscription_id,
                                        platform::Channel channel) {
  return session.attach(subscription_id, std::move(channel));
}

void unsubscribe_session_output(TerminalSession& session, const std::string& subscription_id) {
  session.detach(subscription_id);
}

void mark_output_drained(TerminalSession& session) {
  session.mark_drained();
}

void run_terminal_output_pump(OutputPumpState state) {
  if (!state.session || !state.runtime) return;
  try {
    pump_chunks(state);
  } catch (const std::exception& e) {
    // Nothing may leave the thread; the end of output is still announced so no stop waits in vain.
    report(std::string("terminal output pump failed: ") + e.what());
  }
  mark_output_drained(*state.session);
}

}  // namespace zentravo::terminals
