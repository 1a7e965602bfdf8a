#pragma once

// Test seam of process_tree.h: the walk with the way of listing children chosen by the
// caller, so that both are tested where the system has both. Not for product code.

#include <sys/types.h>

#include "platform/descendants.h"

namespace ostrel::detail {

void kill_descendants(pid_t root, platform::ListingMethod method);

}  // namespace ostrel::detail
