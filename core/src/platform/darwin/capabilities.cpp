#include "platform/capabilities.h"

namespace ostrel::platform {

// No parent-death signal and one way only to list children; the exit event is a kqueue.
// RLIMIT_NPROC counts processes alone, so no thread limit.
const Capabilities& capabilities() noexcept {
  static const Capabilities darwin_capabilities = [] {
    Capabilities c;
    c.descendant_listing = true;
    c.exit_event = true;
    c.thread_names = true;
    return c;
  }();
  return darwin_capabilities;
}

const char* backend_name() noexcept {
  return "darwin";
}

}  // namespace ostrel::platform
