#pragma once

// What a child started: listing a process's children, and signalling one found that way
// without ever hitting a process that reused its pid. The walk over the tree (stop, list,
// repeat, kill) is portable and lives in git/process_tree.cpp; this is what it asks of the
// system. Where capabilities().descendant_listing is false, nothing is ever listed.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace ostrel::platform {

// How children are found. `preferred` is the system's best way; `fallback` is the way taken
// where that is missing (on Linux: a scan of every /proc/<pid>/stat instead of the task
// children files), chosen explicitly so that both are tested on any system. A back end with
// one way only takes it for both (capabilities().kernel_fallbacks is then false).
enum class ListingMethod { preferred, fallback };

// One look at the process table, for one round of the walk: children_of may read the system
// lazily (per parent) or answer from a snapshot taken at construction. Not thread-safe; the
// system calls block briefly; never fails (what cannot be read is not listed); never throws
// (beyond allocation failure).
class ChildListing {
 public:
  static std::unique_ptr<ChildListing> open(ListingMethod method);
  virtual ~ChildListing() = default;

  // The children of `parent` as the system shows them now, zombies included.
  virtual std::vector<pid_t> children_of(pid_t parent) = 0;
};

// A listing answered from one snapshot of the process table: parent to children, as the
// back end that fills it found them.
class SnapshotListing final : public ChildListing {
 public:
  void add(pid_t parent, pid_t child) { children_.emplace(parent, child); }

  std::vector<pid_t> children_of(pid_t parent) override {
    std::vector<pid_t> children;
    auto [first, last] = children_.equal_range(parent);
    for (auto it = first; it != last; ++it) children.push_back(it->second);
    return children;
  }

 private:
  std::unordered_multimap<pid_t, pid_t> children_;
};

// A process found under `parent`, held so that a signal to it reaches that process only.
// Move-only; not thread-safe.
class FoundProcess {
 public:
  // Takes hold of `pid` found as a child of `parent` (on Linux, through a pidfd). nullopt
  // when it is gone already. Never throws (beyond allocation failure).
  static std::optional<FoundProcess> hold(pid_t pid, pid_t parent) noexcept;

  pid_t pid() const { return pid_; }
  pid_t parent() const { return parent_; }

  // Sends `signal_number` if the process is, at this moment, still a live (not zombie) child
  // of the parent it was found under; true if sent. The caller keeps that parent stopped, so
  // that it cannot reap the process (and free its pid) between the check and the signal.
  // Never blocks beyond a read of the process table; never throws.
  bool signal_if_still_child(int signal_number) const noexcept;

 private:
  FoundProcess(pid_t pid, pid_t parent, UniqueFd handle) noexcept
      : pid_(pid), parent_(parent), handle_(std::move(handle)) {}

  pid_t pid_;
  pid_t parent_;
  UniqueFd handle_;  // a pidfd where the system has them; invalid otherwise
};

}  // namespace ostrel::platform
