#pragma once
// The output pump of a live session, and the messages of the attach channels.
//
// The pump reads the terminal's output in chunks of at most 8 KiB and hands each chunk, in order, to the
// scrollback journal (flushed to stable storage), the scrollback ring, and every attached window. A
// reader thread of the pump's own keeps reading while the pump waits for the disk, and the pump commits
// what was read meanwhile as one batch of up to 64 KiB under one flush; each chunk keeps its own frame,
// sequence and message. When the output ends it raises the session's drained flag. A session that
// continues a terminal's earlier output begins its own with CAN, which ends whatever sequence the earlier
// session left unfinished.
//
// Thread affinity: `run_terminal_output_pump` is a thread's whole body (blocking) and owns one more
// thread, its reader, which ends with the output; the other functions run on any thread and take the
// session's subscriber lock themselves.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/ipc.hpp"
#include "platform/os/unique_fd.hpp"
#include "terminals/runtime/records/stored_output.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"
#include "terminals/runtime/sessions/output_subscription.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

inline constexpr std::size_t kOutputReadBytes = 8192;
inline constexpr std::size_t kOutputBatchBytes = 64 * 1024;
inline constexpr std::uint64_t kCheckpointJournalBytes = 2 * 1024 * 1024;

// Sends the message text on the channel: nothing, or the subscription id when the channel refused it.
std::optional<std::string> write_channel_message(const std::string& message_json,
                                                 const std::string& subscription_id,
                                                 const platform::Channel& channel);

// Sends the message to every subscriber, in the map's order, behind the output each still waits for, and
// drops those whose channel refused it (by id, so one added meanwhile stays). Takes the subscriber lock;
// call it with the output lock released.
void broadcast_to_subscribers(TerminalSession& session, const std::string& message_json);

// Attach: the session's ring and sequence as they are, and `channel` subscribed under `subscription_id`
// (replacing an entry with that id), within one hold of the output lock, so every chunk after the
// snapshot reaches the channel, paced by what the window acknowledges. Takes the output lock, then the
// subscriber lock.
OutputSnapshot subscribe_session_output(TerminalSession& session, const std::string& terminal_id,
                                        const std::string& subscription_id, platform::Channel channel);

// The window behind `subscription_id` has shown the output up to `sequence`. Takes the output lock, then
// the subscriber lock.
void acknowledge_session_output(TerminalSession& session, const std::string& subscription_id,
                                std::uint64_t sequence);

// Detach: removes the subscription, if it is there. Takes the subscriber lock.
void unsubscribe_session_output(TerminalSession& session, const std::string& subscription_id);

struct OutputPumpState {
  std::string terminal_id;
  std::shared_ptr<TerminalSession> session;
  platform::UniqueFd reader;  // the terminal's output; 0 bytes or a failed read end the pump
  std::shared_ptr<TerminalRuntime> runtime;
  std::uint64_t checkpoint_bytes = kCheckpointJournalBytes;   // tests lower it
  std::uint64_t journal_limit_bytes = kJournalRecoveryLimit;  // tests lower it
};

// The pump's thread body; it starts and joins its reader thread (when that cannot start, it reads itself,
// one chunk per batch). A batch is whatever output was read and not yet committed. For each batch: under
// the history-write lock, the journal's frames flushed once, then the ring under the session's output
// lock; then, with only the session's claim on the output held (see below), each chunk offered to every
// window (see output_subscription.hpp); then, with no lock held, the history save once the journal has
// reached `checkpoint_bytes`. A journal failure is written to standard error with "[desktop terminals] " and
// costs only durability. At most 128 KiB wait between the reader and the journal, so a slow disk holds the
// agent back as before.
//
// Journalling pauses, and the chunks reach only the ring and the windows, in two cases:
// - a failed journal step leaves the ring a batch ahead of the journal, and a later frame would leave a
//   sequence gap that start-up refuses;
// - the next batch would take the journal past `journal_limit_bytes`, which start-up refuses too (this
//   happens only while checkpoints fail); said once on standard error as "[desktop terminals]
//   scrollback journal of terminal {id} paused before its recovery limit; ...", and once more with
//   "... resumed after a successful checkpoint" when frames are written again.
// It resumes once a history save has taken the ring, with every chunk, while the session was still
// registered (the save then also cleared the journal). A failed save is reported as "[desktop
// terminals] scrollback checkpoint failed: {e}" when it starts a run of failures, and after a failure the
// save is retried at most once a second. Journal writes that keep failing bring no more saves than that
// either: the save after a failed journal step comes at once only when no save was made in the last
// second. When the output ends with the journal paused, one last save takes what it missed.
//
// A session's output is the terminal's until it is revoked (`revoke_session_output`). The pump commits
// each batch under that claim, and once it is gone drops everything it reads: a session that outlived
// its exit (something it started still holds the terminal) would otherwise write a second series of
// frames into the journal of the terminal's next session, which start-up refuses whole.
void run_terminal_output_pump(OutputPumpState state);

// Raises the drained flag and wakes its waiters.
void mark_output_drained(TerminalSession& session);

// The session's output is no longer the terminal's (its exit was settled, a stop took it, a newer launch
// replaced it): from now on its pump writes nothing to the journal, the ring or any window, and what it
// still reads is let go. A batch under way has gone out everywhere when this returns, so the ring then
// holds the session's last output for the caller to keep. Call it under the operation lock with no
// other lock held.
void revoke_session_output(TerminalSession& session);

}  // namespace zentravo::terminals
