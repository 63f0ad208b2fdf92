#pragma once
// The application's resolved access-control lists and URL scopes, as built into the application context.
#include "shell/access_control.hpp"

namespace zentravo::shell {

// Scope references the grants point at: the URL opener's scope, then one per page-side fetch operation.
inline constexpr platform::ScopeRef kOpenerScope = 1;
inline constexpr platform::ScopeRef kFirstFetchScope = 2;

// Runs on the configuration-building thread; the result is read-only afterwards.
AccessControl build_access_control();

}  // namespace zentravo::shell
