#pragma once

// Naming threads, so that a profiler or `top -H` shows whose threads they are.

#include <cstddef>
#include <string_view>
#include <thread>

namespace ostrel::platform {

// Longest name every system takes (Linux refuses longer ones; names are cut to this).
inline constexpr std::size_t kThreadNameBytes = 15;

// Names `thread` from the thread that started it, so that the name is there once the start
// returns; false where the system lets a thread name only itself (then the thread calls
// name_this_thread itself). Thread-safe; never blocks; never throws.
bool name_thread(std::thread& thread, std::string_view name) noexcept;

// Names the calling thread; does nothing where the system has no thread names. Thread-safe;
// never throws.
void name_this_thread(std::string_view name) noexcept;

}  // namespace ostrel::platform
