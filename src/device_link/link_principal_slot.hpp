#pragma once
// The account the link works for, bound together with the generation that bound it, and the lock that
// serialises principal and remote-control changes.
//
// Thread affinity: any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "common/async_mutex.hpp"
#include "device_link/link_owned.hpp"

namespace zentravo::device_link {

// The account the link works for.
struct LinkPrincipal {
  std::string backend_url;  // as `validate_backend_url` returns it
  std::string origin;       // without the trailing "/"
  std::string access_token;
  std::string user_id;
  std::string principal_key;  // the `scopeId` of the terminals this account owns
};

class LinkPrincipalSlot {
 public:
  // The bound principal's key together with the generation that bound it, read in one step, so a frame
  // queued for that principal is only sent to that generation's session.
  struct BoundKey {
    std::string key;
    std::uint64_t generation = 0;
  };

  std::optional<LinkPrincipal> principal() const;
  std::optional<std::string> key() const;
  std::optional<BoundKey> bound_key() const;
  // Binds `principal` (or nothing) for `generation`; the access token of the one it replaces is wiped.
  void bind(std::optional<LinkPrincipal> principal, std::uint64_t generation);

  // Serialises principal and remote-control changes across their awaits; taken before any other lock.
  AsyncMutex& change_lock() { return change_lock_; }

 private:
  mutable LinkMutex lock_{"link principal slot"};
  std::optional<LinkPrincipal> principal_;
  std::uint64_t generation_ = 0;
  AsyncMutex change_lock_;
};

}  // namespace zentravo::device_link
