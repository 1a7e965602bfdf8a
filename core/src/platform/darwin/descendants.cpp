// Children from the kernel's process table: one sysctl(KERN_PROC_ALL) per round of the walk,
// as a map from parent to children, and the one process read again (KERN_PROC_PID) just
// before each signal. macOS has no pidfds: the walk keeps the parent stopped, so a child
// found under it cannot be reaped and its pid reused before that check.

#include <signal.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <vector>

#include "platform/descendants.h"

namespace ostrel::platform {
namespace {

// Every process, zombies included; empty when the table cannot be read.
std::vector<kinfo_proc> process_table() {
  int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
  std::vector<kinfo_proc> table;
  // The table may grow between asking its size and reading it: then ENOMEM, and again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::size_t bytes = 0;
    if (::sysctl(query, 3, nullptr, &bytes, nullptr, 0) != 0) return {};
    table.resize(bytes / sizeof(kinfo_proc) + 16);
    bytes = table.size() * sizeof(kinfo_proc);
    if (::sysctl(query, 3, table.data(), &bytes, nullptr, 0) == 0) {
      table.resize(bytes / sizeof(kinfo_proc));
      return table;
    }
    if (errno != ENOMEM) return {};
  }
  return {};
}

std::unique_ptr<ChildListing> sysctl_listing() {
  auto listing = std::make_unique<SnapshotListing>();
  for (const kinfo_proc& process : process_table()) {
    listing->add(process.kp_eproc.e_ppid, process.kp_proc.p_pid);
  }
  return listing;
}

}  // namespace

// One way only: the fallback is the same listing.
std::unique_ptr<ChildListing> ChildListing::open(ListingMethod) {
  return sysctl_listing();
}

std::optional<FoundProcess> FoundProcess::hold(pid_t pid, pid_t parent) noexcept {
  return FoundProcess(pid, parent, UniqueFd());
}

bool FoundProcess::signal_if_still_child(int signal_number) const noexcept {
  int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid_};
  kinfo_proc process{};
  std::size_t bytes = sizeof process;
  // No such process: success with nothing written.
  if (::sysctl(query, 4, &process, &bytes, nullptr, 0) != 0 || bytes < sizeof process) return false;
  if (process.kp_eproc.e_ppid != parent_ || process.kp_proc.p_stat == SZOMB) return false;
  return ::kill(pid_, signal_number) == 0;
}

}  // namespace ostrel::platform
