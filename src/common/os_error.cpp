/*
 * Joins the system category's message for an error number with the number itself.
 */
#include "common/os_error.hpp"

#include <system_error>

namespace zentravo {

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace zentravo
