#include "platform/os/thread_name.hpp"

#include <pthread.h>

#include "common/result.hpp"

namespace zentravo::platform {

void name_current_thread(const std::string& name) {
  // The kernel keeps 15 bytes and refuses a longer name outright.
  const std::string kept = name.substr(0, 15);
  ignore_result(::pthread_setname_np(::pthread_self(), kept.c_str()),
                "a name only helps a reader of the process list");
}

}  // namespace zentravo::platform
