/*
 * Keeps three maps keyed by terminal id under one lock: running sessions, their tokens, and ended
 * sessions that windows may still need. register_launch fills the first two; a launch then leaves
 * through end_launch, which moves its session to the ended map, through withdraw_launch, or
 * through take, whose caller can undo it with put_back or complete it with forget_tokens. Since a
 * terminal id is used again by the next launch, withdraw_launch, end_launch and forget_ended first
 * check that the entry is still the one meant.
 */
#include "terminals/runtime/sessions/live_sessions.hpp"

#include <mutex>

#include "common/secret.hpp"

namespace zentravo::terminals {

std::shared_ptr<TerminalSession> LiveSessions::find(const std::string& terminal_id) const {
  std::lock_guard guard(lock_);
  auto it = sessions_.find(terminal_id);
  // The reference is copied under the lock, so the caller's session stays alive even if another
  // thread removes it from the map right afterwards.
  return it == sessions_.end() ? nullptr : it->second;
}

bool LiveSessions::contains(const std::string& terminal_id) const {
  std::lock_guard guard(lock_);
  return sessions_.count(terminal_id) != 0;
}

bool LiveSessions::holds_launch(const std::string& terminal_id, const std::string& launch_id) const {
  std::lock_guard guard(lock_);
  auto it = sessions_.find(terminal_id);
  // Differs from contains after a relaunch: the id is still present, but the older launch gets
  // false.
  return it != sessions_.end() && it->second->launch_id() == launch_id;
}

std::size_t LiveSessions::count() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

std::set<std::string> LiveSessions::ids() const {
  std::lock_guard guard(lock_);
  std::set<std::string> ids;
  for (const auto& [id, session] : sessions_) ids.insert(id);
  return ids;
}

SessionList LiveSessions::all() const {
  std::lock_guard guard(lock_);
  // A snapshot in id order; sessions may come and go as soon as the lock is released.
  return SessionList(sessions_.begin(), sessions_.end());
}

std::shared_ptr<TerminalSession> LiveSessions::register_launch(const std::string& terminal_id,
                                                               std::shared_ptr<TerminalSession> session,
                                                               const std::string& events_token) {
  std::shared_ptr<TerminalSession> ended;
  std::lock_guard guard(lock_);
  // For a new id, operator[] first creates a null entry, so the result is null when nothing was
  // replaced. The lock hides that null from other threads.
  auto replaced = std::exchange(sessions_[terminal_id], std::move(session));
  tokens_.insert_or_assign(terminal_id, events_token);
  // A window of the new run attaches anew; what the old run still owed is not waited for any longer.
  if (auto it = ended_.find(terminal_id); it != ended_.end()) {
    // Moved out before the erase, so that a last reference ends with `ended`, after the guard has
    // unlocked.
    ended = std::move(it->second);
    ended_.erase(it);
  }
  return replaced;
}

void LiveSessions::withdraw_launch(const std::string& terminal_id, const TerminalSession& session,
                                   const std::string& events_token) {
  std::shared_ptr<TerminalSession> released;
  std::lock_guard guard(lock_);
  // Compared by address, which is reliable because the caller's reference keeps that object alive.
  // A newer launch's session stays.
  if (auto it = sessions_.find(terminal_id); it != sessions_.end() && it->second.get() == &session) {
    released = std::move(it->second);
    sessions_.erase(it);
  }
  // Checked apart from the session: after a take the session is gone from the map while its token
  // remains, and it must still be withdrawn.
  if (auto it = tokens_.find(terminal_id); it != tokens_.end() && it->second == events_token)
    tokens_.erase(it);
  // `released` is declared before the guard, so the session is let go after the lock.
}

bool LiveSessions::end_launch(const std::string& terminal_id, const std::string& launch_id) {
  std::shared_ptr<TerminalSession> released;
  std::lock_guard guard(lock_);
  auto it = sessions_.find(terminal_id);
  // If launch B was registered before the exit of launch A is handled, the ids differ and B keeps
  // its session and token.
  if (it == sessions_.end() || it->second->launch_id() != launch_id) return false;
  // Both maps change under one lock, so a caller asking find and then find_ended cannot miss the
  // session between them; asking in the reverse order could. An earlier ended session is released
  // after the unlock.
  released = std::exchange(ended_[terminal_id], std::move(it->second));
  sessions_.erase(it);
  tokens_.erase(terminal_id);
  return true;
}

std::shared_ptr<TerminalSession> LiveSessions::find_ended(const std::string& terminal_id) const {
  std::lock_guard guard(lock_);
  auto it = ended_.find(terminal_id);
  return it == ended_.end() ? nullptr : it->second;
}

void LiveSessions::keep_ended(const std::string& terminal_id, std::shared_ptr<TerminalSession> session) {
  std::shared_ptr<TerminalSession> released;
  std::lock_guard guard(lock_);
  released = std::exchange(ended_[terminal_id], std::move(session));
}

void LiveSessions::forget_ended(const std::string& terminal_id, const TerminalSession& session) {
  std::shared_ptr<TerminalSession> released;
  std::lock_guard guard(lock_);
  // A later exit may have put another session here, and that one must stay.
  if (auto it = ended_.find(terminal_id); it != ended_.end() && it->second.get() == &session) {
    released = std::move(it->second);
    ended_.erase(it);
  }
}

SessionList LiveSessions::take(const std::set<std::string>& terminal_ids) {
  std::lock_guard guard(lock_);
  SessionList taken;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (terminal_ids.count(it->first) != 0) {
      taken.emplace_back(it->first, std::move(it->second));
      // erase returns the next position, so only the other branch advances. Tokens are left alone,
      // which lets put_back restore a terminal completely; ids without a session are skipped.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void LiveSessions::put_back(const SessionList& sessions) {
  std::lock_guard guard(lock_);
  for (const auto& [id, session] : sessions) sessions_.insert_or_assign(id, session);
}

void LiveSessions::forget_tokens(const std::set<std::string>& terminal_ids) {
  std::lock_guard guard(lock_);
  for (const std::string& id : terminal_ids) tokens_.erase(id);
}

bool LiveSessions::token_matches(const std::string& terminal_id, const std::string& token) const {
  std::lock_guard guard(lock_);
  auto it = tokens_.find(terminal_id);
  // The token is checked without an early exit, so the time a wrong guess takes tells nothing of the
  // right token.
  return it != tokens_.end() && secrets_equal(token, it->second);
}

bool LiveSessions::any_token_matches(const std::string& token) const {
  std::lock_guard guard(lock_);
  bool found = false;
  // secrets_equal stands left of the ||, so it runs for every token; the other way round, the loop
  // would skip comparisons after a match and its duration would depend on the match's position.
  for (const auto& [id, known] : tokens_) found = secrets_equal(token, known) || found;
  return found;
}

std::optional<std::string> LiveSessions::token_of(const std::string& terminal_id) const {
  std::lock_guard guard(lock_);
  auto it = tokens_.find(terminal_id);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void LiveSessions::insert_for_test(const std::string& terminal_id, std::shared_ptr<TerminalSession> session) {
  std::shared_ptr<TerminalSession> released;
  std::lock_guard guard(lock_);
  // Sets no token, so token checks for this id fail until set_token_for_test supplies one.
  released = std::exchange(sessions_[terminal_id], std::move(session));
}

void LiveSessions::set_token_for_test(const std::string& terminal_id, const std::string& token) {
  std::lock_guard guard(lock_);
  tokens_.insert_or_assign(terminal_id, token);
}

void LiveSessions::clear_for_test() {
  std::map<std::string, std::shared_ptr<TerminalSession>> released, ended;
  std::lock_guard guard(lock_);
  // Swapping empties the maps under the lock, while the sessions themselves are destroyed after
  // it.
  released.swap(sessions_);
  ended.swap(ended_);
  tokens_.clear();
}

}  // namespace zentravo::terminals
