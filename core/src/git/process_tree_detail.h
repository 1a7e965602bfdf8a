#pragma once

// Test seam of process_tree.h: the walk with the way of listing children chosen by the
// caller, so that both are tested on any kernel. Not for product code.

#include <sys/types.h>

namespace ostrel::detail {

enum class ChildListing { task_files, stat_scan };

void kill_descendants(pid_t root, ChildListing listing);

}  // namespace ostrel::detail
