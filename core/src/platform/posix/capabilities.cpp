#include "platform/capabilities.h"

namespace ostrel::platform {

const Capabilities& capabilities() noexcept {
  static const Capabilities posix_capabilities = [] {
    Capabilities c;
    c.thread_names = OSTREL_HAVE_PTHREAD_SETNAME_NP != 0;
#ifdef __linux__
    // The kernel's doing, whatever the back end: this one is built on Linux too.
    c.thread_limit = true;
#endif
    return c;
  }();
  return posix_capabilities;
}

const char* backend_name() noexcept {
  return "posix";
}

}  // namespace ostrel::platform
