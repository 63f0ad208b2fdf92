/*
 * Builds two terminal lists from the runtime's records and serves them as JSON to the window. Both
 * start from owned_records, drop what their own test excludes, then sort what is left. The
 * workspace list runs inside with_terminal_principal, while the running list does its own checks,
 * because there a missing principal must yield an empty list. The two command entries move this
 * work to the blocking pool, and as_json turns its outcome into the reply.
 */
#include "commands/terminal_listing.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "commands/command_frame.hpp"
#include "common/identifier.hpp"
#include "common/json_writer.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/runtime/transitions/crash_recovery.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

constexpr std::size_t kWorkspaceIdLimit = 200;

// Moving out of the loop's records relies on all() yielding a fresh collection; with a reference
// into the store, the moves would gut the stored records.
std::vector<TerminalRecord> owned_records(TerminalRuntime& runtime, const std::string& principal) {
  std::vector<TerminalRecord> owned;
  for (TerminalRecord& record : runtime.records().all()) {
    if (terminal_belongs_to(record, principal, runtime.terminal_device_id))
      owned.push_back(std::move(record));
  }
  return owned;
}

// An error passes through unchanged; an empty list is a success and is still written as JSON.
Result<JsonText> as_json(const Result<std::vector<TerminalRecord>>& records) {
  if (!records) return records.error();
  return JsonText{write_terminal_list_json(*records)};
}

}  // namespace

Result<std::vector<TerminalRecord>> list_workspace_terminals(TerminalRuntime& runtime,
                                                             const std::string& workspace_id) {
  return with_terminal_principal(
      runtime, [&](const std::string& principal) -> Result<std::vector<TerminalRecord>> {
        // Recovery runs before the records are read, so the list shows settled states. It also
        // precedes the ID check, so even a call with a bad ID triggers it.
        if (auto recovered = recover_stale_terminals(runtime, WaitForTrees::no); !recovered)
          return recovered.error();
        auto wanted = validate_identifier(workspace_id, "workspace ID", kWorkspaceIdLimit);
        if (!wanted) return wanted.error();
        std::vector<TerminalRecord> listed = owned_records(runtime, principal);
        // Compares with the validated ID, not the raw argument, so surrounding blanks in the
        // request don't hide matches.
        std::erase_if(listed, [&](const TerminalRecord& r) { return r.workspace_id != *wanted; });
        // Descending: update times 10, 30, 20 come out as 30, 20, 10.
        std::stable_sort(listed.begin(), listed.end(), [](const TerminalRecord& a, const TerminalRecord& b) {
          return a.updated_at > b.updated_at;
        });
        return listed;
      });
}

Result<std::vector<TerminalRecord>> list_running_terminals(TerminalRuntime& runtime) {
  if (auto enabled = ensure_terminals_enabled(runtime.enabled); !enabled) return enabled.error();
  std::vector<TerminalRecord> listed;
  {
    // Held to the end of this block, so principal, live sessions and records are read within one
    // operation; the sort below needs no lock.
    const auto operation = runtime.begin_operation();
    if (auto open = runtime.principal().open_for_commands(); !open) return open.error();
    auto principal = require_terminal_principal(runtime);
    // The error is dropped on purpose: the caller gets an empty list, not a failure.
    if (!principal) return listed;
    // One snapshot serves every record, so all are judged against the same set of sessions.
    const std::set<std::string> live = runtime.sessions().ids();
    listed = owned_records(runtime, *principal);
    // Read from copies: the blocking test looks at /proc, which no owner's lock may wait on.
    std::erase_if(listed, [&](const TerminalRecord& r) { return !is_terminal_blocking(r, live); });
  }
  std::stable_sort(listed.begin(), listed.end(), [](const TerminalRecord& a, const TerminalRecord& b) {
    return a.created_at < b.created_at;
  });
  return listed;
}

std::string write_terminal_list_json(const std::vector<TerminalRecord>& records) {
  std::string out;
  JsonArrayWriter writer(out);
  for (const TerminalRecord& record : records) write_terminal_record_json(record, writer.element());
  writer.close();
  return out;
}

void terminal_list(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto workspace_id = text_argument(call, "workspaceId");
  if (!workspace_id) return call.resolver.reject(workspace_id.error().text);
  // The captures own the ID and share the runtime, since the body may run after this function has
  // returned.
  run_on_blocking_pool(std::move(call), [runtime = std::move(runtime), id = std::move(*workspace_id)] {
    return as_json(list_workspace_terminals(*runtime, id));
  });
}

void terminal_running(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  run_on_blocking_pool(std::move(call),
                       [runtime = std::move(runtime)] { return as_json(list_running_terminals(*runtime)); });
}

}  // namespace zentravo::commands
