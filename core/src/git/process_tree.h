#pragma once

// Finding and killing what a child started: the processes below it in the parent chain.

#include <sys/types.h>

namespace ostrel {

// Kills every descendant of `root` that is still found through its parent chain, deepest
// first. `root` must be the caller's own child, unreaped and already sent SIGSTOP, so that
// it can neither start more processes nor reap the ones it has; each descendant found is
// stopped the same way before its own children are listed, and the walk is repeated until
// it finds nothing new (a few rounds at most). A found process is signalled only while the
// system shows it as the child of the parent it was found under, through a handle that
// cannot reach a process that reused its pid where the system has one (platform/
// descendants.h). A process that left the chain on purpose (double fork, setsid and
// re-parent) is out of reach, and so is every descendant where the system cannot list
// children. Blocks for the reads of the process table only; thread-safe; never fails (what
// cannot be read or signalled is skipped); never throws (beyond allocation failure).
void kill_descendants(pid_t root);

}  // namespace ostrel
