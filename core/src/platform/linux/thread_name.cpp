/*
 * Names another thread through pthread_setname_np; a thread's request to name itself does nothing
 * here.
 */
#include <pthread.h>

#include <cstring>

#include "platform/thread_name.h"

namespace ostrel::platform {

void name_thread(std::thread& thread, std::string_view name) noexcept {
  // Linux refuses names longer than 15 bytes outright.
  char shortened[kThreadNameBytes + 1] = {};
  // The zeroed last byte is never overwritten, so the copy stays terminated.
  std::memcpy(shortened, name.data(), name.size() < kThreadNameBytes ? name.size() : kThreadNameBytes);
  pthread_setname_np(thread.native_handle(), shortened);
}

void name_this_thread(std::string_view) noexcept {}

}  // namespace ostrel::platform
