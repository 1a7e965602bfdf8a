#pragma once

// Tests that need what a platform back end may lack skip by naming the capability, asked of
// the back end itself, so that one suite serves every back end.

#include <gtest/gtest.h>

#include "platform/capabilities.h"

// Skips the running test (from its body or SetUp) unless the back end has `capability`, a
// member of platform::Capabilities; `needs` names it for the log.
#define OSTREL_SKIP_UNLESS(capability, needs)                  \
  if (!::ostrel::platform::capabilities().capability) {        \
    GTEST_SKIP() << "needs " needs;                            \
  }                                                            \
  static_assert(true, "")

// The wording of each skip, one per capability.
#define OSTREL_NEEDS_DEATH_WITH_HOST OSTREL_SKIP_UNLESS(death_with_host, "death with the host")
#define OSTREL_NEEDS_DESCENDANT_LISTING OSTREL_SKIP_UNLESS(descendant_listing, "a descendant listing")
#define OSTREL_NEEDS_EXIT_EVENT OSTREL_SKIP_UNLESS(exit_event, "a child exit event")
#define OSTREL_NEEDS_KERNEL_FALLBACKS OSTREL_SKIP_UNLESS(kernel_fallbacks, "kernel fallbacks")
#define OSTREL_NEEDS_THREAD_NAMES OSTREL_SKIP_UNLESS(thread_names, "thread names")
#define OSTREL_NEEDS_THREAD_LIMIT OSTREL_SKIP_UNLESS(thread_limit, "a thread limit")
#define OSTREL_NEEDS_CUSTOM_SLICES OSTREL_SKIP_UNLESS(custom_slices, "custom thread slices")
