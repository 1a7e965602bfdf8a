// POSIX has no way to list another process's children: nothing is listed, and a kill reaches
// git alone.

#include "platform/descendants.h"

namespace ostrel::platform {
namespace {

class NoListing final : public ChildListing {
 public:
  std::vector<pid_t> children_of(pid_t) override { return {}; }
};

}  // namespace

std::unique_ptr<ChildListing> ChildListing::open(ListingMethod) {
  return std::make_unique<NoListing>();
}

std::optional<FoundProcess> FoundProcess::hold(pid_t pid, pid_t parent) noexcept {
  return FoundProcess(pid, parent, UniqueFd());
}

// Without a way to check the parent, a pid is never signalled: it may be anyone's by now.
bool FoundProcess::signal_if_still_child(int) const noexcept {
  return false;
}

}  // namespace ostrel::platform
