#pragma once
// The live sessions under their terminal ids, with the bearer token each launch gave its hook bridge.
// A terminal counts as running exactly while this map holds a session for it; a session leaves the map
// for good (a new launch registers a new session), and a token lives only as long as its session.
//
// Every method takes the owner's lock alone and returns copies or new references; sessions are released
// by the callers after the lock is let go, so a session's own locks are never taken under it.
//
// Thread affinity: any thread.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "terminals/runtime/lock_ranks.hpp"
#include "terminals/runtime/sessions/terminal_session.hpp"

namespace zentravo::terminals {

using SessionList = std::vector<std::pair<std::string, std::shared_ptr<TerminalSession>>>;

class LiveSessions {
 public:
  std::shared_ptr<TerminalSession> find(const std::string& terminal_id) const;
  bool contains(const std::string& terminal_id) const;
  // True while the map holds the session of this launch under the id.
  bool holds_launch(const std::string& terminal_id, const std::string& launch_id) const;
  std::size_t count() const;
  std::set<std::string> ids() const;
  SessionList all() const;

  // Registers a launch's session and its token; the session it replaced, for the caller to release.
  std::shared_ptr<TerminalSession> register_launch(const std::string& terminal_id,
                                                   std::shared_ptr<TerminalSession> session,
                                                   const std::string& events_token);
  // Takes back a launch that never ran: the session and the token, each only while still this launch's.
  void withdraw_launch(const std::string& terminal_id, const TerminalSession& session,
                       const std::string& events_token);
  // Ends a launch that exited: its session, only while still the map's, and then the terminal's token.
  // False (and nothing changed) when a stop or a newer launch took the session meanwhile. The session is
  // kept aside as the terminal's ended session (see below), so a window's acknowledgement finds it at
  // every moment of the exit.
  bool end_launch(const std::string& terminal_id, const std::string& launch_id);

  // A session that ended while a window was still behind it: its exit waits behind the output that
  // window has yet to acknowledge, so the window's acknowledgements and detach must still reach it. One
  // per terminal at most; the next launch or exit of the terminal replaces it, and it is forgotten once
  // it owes its windows nothing.
  std::shared_ptr<TerminalSession> find_ended(const std::string& terminal_id) const;
  void keep_ended(const std::string& terminal_id, std::shared_ptr<TerminalSession> session);
  // Forgets the terminal's ended session, only while it is this one.
  void forget_ended(const std::string& terminal_id, const TerminalSession& session);

  // Takes the sessions of these terminals out of the map; from then on they count as not running.
  SessionList take(const std::set<std::string>& terminal_ids);
  // Puts taken sessions back, replacing whatever is registered under their ids.
  void put_back(const SessionList& sessions);
  void forget_tokens(const std::set<std::string>& terminal_ids);

  bool token_matches(const std::string& terminal_id, const std::string& token) const;
  // Whether `token` is some terminal's: lets the event endpoint tell a hook's request by its head alone.
  bool any_token_matches(const std::string& token) const;
  std::optional<std::string> token_of(const std::string& terminal_id) const;

  // For tests and benchmarks that stand a terminal up without launching it.
  void insert_for_test(const std::string& terminal_id, std::shared_ptr<TerminalSession> session);
  void set_token_for_test(const std::string& terminal_id, const std::string& token);
  void clear_for_test();

 private:
  mutable OwnerMutex lock_{"sessions"};
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  std::map<std::string, std::string> tokens_;  // terminal id -> bearer token
  std::map<std::string, std::shared_ptr<TerminalSession>> ended_;
};

}  // namespace zentravo::terminals
