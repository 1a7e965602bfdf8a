// POSIX has no per-thread slice; the threads keep the system's slice and policy. (darwin's
// time-share quantum has not been measured to cost the host anything, so it is left alone
// there too.)

#include "platform/thread_scheduling.h"

namespace ostrel::platform {

void make_this_thread_give_way(std::chrono::nanoseconds) noexcept {}

}  // namespace ostrel::platform
