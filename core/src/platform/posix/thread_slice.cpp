// POSIX has no per-thread slice; the threads keep the system's. (darwin's time-share
// quantum has not been measured to cost the host anything, so it is left alone there too.)

#include "platform/thread_slice.h"

namespace ostrel::platform {

void shorten_this_thread_slice(std::chrono::nanoseconds) noexcept {}

}  // namespace ostrel::platform
