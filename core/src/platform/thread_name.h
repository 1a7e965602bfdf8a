#pragma once

// Naming threads, so that a profiler or `top -H` shows whose threads they are.

#include <cstddef>
#include <string_view>
#include <thread>

namespace ostrel::platform {

// Longest name every system takes (Linux refuses longer ones; names are cut to this).
inline constexpr std::size_t kThreadNameBytes = 15;

// A new thread calls name_this_thread first thing, and its starter calls name_thread right
// after the start; each back end names it in one of the two, so that the name is there once
// the start returns wherever the system allows one thread to name another. Names longer than
// kThreadNameBytes are cut. Both are thread-safe, never block and never throw; where the
// system has no thread names both do nothing.

// Names `thread` where the system lets one thread name another; else does nothing.
void name_thread(std::thread& thread, std::string_view name) noexcept;

// Names the calling thread where the system lets a thread name only itself; else does
// nothing.
void name_this_thread(std::string_view name) noexcept;

}  // namespace ostrel::platform
