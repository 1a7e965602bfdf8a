/*
 * Tells the rest of the program what the Linux back end offers: fixed answers, except the two that
 * depend on probing the running kernel.
 */
#include "platform/capabilities.h"

#include "platform/linux/kernel_features.h"
#include "platform/linux/sched_attr.h"

namespace ostrel::platform {

const Capabilities& capabilities() noexcept {
  // Initialized by the first call; concurrent callers wait for it, and the returned reference
  // stays valid until static destruction.
  static const Capabilities linux_capabilities = [] {
    Capabilities c;
    c.death_with_host = true;
    c.descendant_listing = true;
    c.exit_event = detail::kernel_features().pidfd_open;
    c.kernel_fallbacks = true;
    c.thread_names = true;
    c.thread_limit = true;
    c.custom_slices = detail::custom_slices();
    return c;
  }();
  return linux_capabilities;
}

const char* backend_name() noexcept {
  return "linux";
}

}  // namespace ostrel::platform
