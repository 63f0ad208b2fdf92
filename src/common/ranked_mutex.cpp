#include "common/ranked_mutex.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace zentravo::lock_order {
namespace {

// The ranks and names this thread holds, in the order taken.
thread_local std::vector<std::pair<int, const char*>> held;

}  // namespace

void acquiring(int rank, const char* name) {
  for (const auto& [held_rank, held_name] : held) {
    if (held_rank >= rank) {
      log_problem("lock order", std::string("taking \"") + name + "\" (rank " + std::to_string(rank) +
                                    ") while holding \"" + held_name + "\" (rank " +
                                    std::to_string(held_rank) + ")");
      std::abort();
    }
  }
  held.emplace_back(rank, name);
}

void released(int rank) {
  // Locks are usually released in reverse order, but a unique_lock may let go of an outer one first.
  const auto it =
      std::find_if(held.rbegin(), held.rend(), [rank](const auto& entry) { return entry.first == rank; });
  if (it != held.rend()) held.erase(std::next(it).base());
}

}  // namespace zentravo::lock_order
