// macOS lets a thread name only itself.

#include <pthread.h>

#include <cstring>

#include "platform/thread_name.h"

namespace ostrel::platform {

void name_thread(std::thread&, std::string_view) noexcept {}

void name_this_thread(std::string_view name) noexcept {
  // Cut as everywhere else, though macOS would take 63 bytes.
  char shortened[kThreadNameBytes + 1] = {};
  std::memcpy(shortened, name.data(), name.size() < kThreadNameBytes ? name.size() : kThreadNameBytes);
  pthread_setname_np(shortened);
}

}  // namespace ostrel::platform
