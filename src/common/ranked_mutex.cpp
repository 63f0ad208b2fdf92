#include "common/ranked_mutex.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace zentravo::lock_order {
namespace {

// The ranks and names this thread holds, in the order taken.
thread_local std::vector<std::pair<int, const char*>> held;

}  // namespace

void acquiring(int rank, const char* name) {
  for (const auto& [held_rank, held_name] : held) {
    if (held_rank >= rank) {
      std::fprintf(stderr, "[lock order] taking \"%s\" (rank %d) while holding \"%s\" (rank %d)\n", name,
                   rank, held_name, held_rank);
      std::fflush(stderr);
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
