#pragma once
// What a caught exception says, for the error texts of tasks that must not let one escape their thread.
#include <exception>
#include <string>

namespace zentravo {

// Call only inside a catch block.
inline std::string describe_current_exception(std::string_view unknown = "the task failed") {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(unknown);
  }
}

}  // namespace zentravo
