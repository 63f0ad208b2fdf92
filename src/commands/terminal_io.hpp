#pragma once
// The window's live connection to a terminal: a snapshot of its kept output with a subscription to what
// follows, raw input, Captain prompts as one bracketed paste, and the pseudo console's size.
//
// Thread affinity: the bodies block (locks, terminal writes) and run on the blocking pool; the command
// entries run on the asynchronous runtime and only read their arguments before handing over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_frame.hpp"
#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::commands {

// Largest input accepted at once: decoded bytes of a write, or a whole prompt paste with its framing.
inline constexpr std::size_t kTerminalInputLimit = 262144;
inline constexpr std::uint16_t kMinTerminalSide = 2;
inline constexpr std::uint16_t kMaxTerminalSide = 500;

// {"subscriptionId","terminal","sequence"}, with the output ring as the answer's bytes ("outputBase64"
// for a JSON-only front end, written after "terminal"). A running terminal's snapshot is taken and
// `channel` subscribed in one hold of its output lock, so every later chunk reaches the channel; a
// chunk already in the snapshot may reach it too, with a sequence not above the snapshot's.
Result<JsonText> attach_terminal_output(terminals::TerminalRuntime& runtime, const std::string& terminal_id,
                                        platform::Channel channel);
Result<void> detach_terminal_output(terminals::TerminalRuntime& runtime, const std::string& terminal_id,
                                    const std::string& subscription_id);
// The window has shown the terminal's output up to `sequence`, so its subscription may send more: also
// after the terminal exited, when the window was behind, the rest of its output and then the exit. A
// terminal that stopped or an unknown subscription is no error.
Result<void> acknowledge_terminal_output(terminals::TerminalRuntime& runtime, const std::string& terminal_id,
                                         const std::string& subscription_id, std::uint64_t sequence);
// `bytes` already decoded.
Result<void> write_terminal_input(terminals::TerminalRuntime& runtime, const std::string& terminal_id,
                                  std::string_view bytes);
// The new Captain message id.
Result<std::string> send_terminal_prompt(terminals::TerminalRuntime& runtime, const std::string& terminal_id,
                                         const std::string& prompt);
Result<void> resize_terminal(terminals::TerminalRuntime& runtime, const std::string& terminal_id,
                             std::uint16_t rows, std::uint16_t cols);

// ESC "[200~" text ESC "[201~" CR, with every CR LF and then every lone CR of `prompt` turned into LF.
std::string build_prompt_paste(std::string_view prompt);

// The IPC commands.
void terminal_attach(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_detach(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_acknowledge_output(platform::Invocation& call,
                                 std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_write(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_prompt(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);
void terminal_resize(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);

}  // namespace zentravo::commands
