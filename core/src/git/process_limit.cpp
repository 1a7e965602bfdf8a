#include "git/process_limit.h"

namespace ostrel {

runtime::Semaphore& git_process_limit() {
  static runtime::Semaphore* const limit = new runtime::Semaphore(git_process_permits);
  return *limit;
}

}  // namespace ostrel
