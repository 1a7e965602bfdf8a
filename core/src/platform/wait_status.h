#pragma once

// Wait status words from waitid's report, for back ends that wait with waitid (Linux, where
// it takes a pidfd). Never waitid elsewhere: on macOS it can hang on a zombie.

#include <signal.h>

namespace ostrel::platform {

// The raw wait status word (as waitpid gives it) of a child that waitid reported as exited,
// killed or dumped. Pure; never throws.
int wait_status_from_siginfo(const siginfo_t& info) noexcept;

}  // namespace ostrel::platform
