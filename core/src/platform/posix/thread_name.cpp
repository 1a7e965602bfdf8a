// POSIX has no thread names; the two-argument pthread_setname_np of glibc, musl and the BSDs
// is used where CMake found it.

#include <pthread.h>

#include <cstring>

#include "platform/thread_name.h"

namespace ostrel::platform {

void name_thread([[maybe_unused]] std::thread& thread,
                 [[maybe_unused]] std::string_view name) noexcept {
#if OSTREL_HAVE_PTHREAD_SETNAME_NP
  char shortened[kThreadNameBytes + 1] = {};
  std::memcpy(shortened, name.data(), name.size() < kThreadNameBytes ? name.size() : kThreadNameBytes);
  pthread_setname_np(thread.native_handle(), shortened);
#endif
}

void name_this_thread(std::string_view) noexcept {}

}  // namespace ostrel::platform
