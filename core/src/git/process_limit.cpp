#include "git/process_limit.h"

#include <new>

namespace ostrel {

runtime::Semaphore& git_process_limit() {
  // Static storage, not the heap: Node.js unloads the addon with its last worker thread, and
  // a heap object would then be left behind with nothing pointing at it.
  alignas(runtime::Semaphore) static unsigned char storage[sizeof(runtime::Semaphore)];
  static runtime::Semaphore* const limit = new (storage) runtime::Semaphore(kGitProcessPermits);
  return *limit;
}

}  // namespace ostrel
