#include "git/process_tree.h"

#include <signal.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "git/process_tree_detail.h"
#include "platform/descendants.h"

namespace ostrel {
namespace {

// Stopped processes cannot start more, so the second round normally finds nothing; the
// bounds only keep a hostile tree from holding the worker.
constexpr int kMaxRounds = 8;
constexpr std::size_t kMaxDescendants = 4096;

class Walk {
 public:
  Walk(pid_t root, platform::ListingMethod method) : root_(root), method_(method) {}

  // One round over every known parent; true if it found someone new.
  bool round() {
    std::unique_ptr<platform::ChildListing> listing = platform::ChildListing::open(method_);
    bool added = false;
    // Index loop: found_ grows while it is walked, so new parents are walked this round too.
    for (std::size_t i = 0; i <= found_.size() && found_.size() < kMaxDescendants; ++i) {
      const pid_t parent = i == 0 ? root_ : found_[i - 1].pid();
      for (pid_t child : listing->children_of(parent)) added |= adopt(child, parent);
    }
    return added;
  }

  void kill_all() {
    for (auto it = found_.rbegin(); it != found_.rend(); ++it) it->signal_if_still_child(SIGKILL);
  }

 private:
  bool adopt(pid_t pid, pid_t parent) {
    if (pid == root_ || !seen_.insert(pid).second) return false;
    std::optional<platform::FoundProcess> found = platform::FoundProcess::hold(pid, parent);
    if (!found || !found->signal_if_still_child(SIGSTOP)) return false;
    found_.push_back(std::move(*found));
    return true;
  }

  pid_t root_;
  platform::ListingMethod method_;
  std::vector<platform::FoundProcess> found_;  // parents before their children
  std::unordered_set<pid_t> seen_;
};

}  // namespace

void detail::kill_descendants(pid_t root, platform::ListingMethod method) {
  Walk walk(root, method);
  for (int round = 0; round < kMaxRounds && walk.round(); ++round) {
  }
  walk.kill_all();
}

void kill_descendants(pid_t root) {
  detail::kill_descendants(root, platform::ListingMethod::preferred);
}

}  // namespace ostrel
