#pragma once

#include <signal.h>

#include <string>

namespace ostrel {

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)"; a signal
// without a name is shown as its bare number. `wait_status` is a raw wait status word.
// Pure; never throws (beyond allocation failure).
std::string exit_status_text(int wait_status);

// The raw wait status word of a child that waitid reported as exited, killed or dumped.
int wait_status_from_siginfo(const siginfo_t& info);

// "{description} (os error {number})", e.g. "No such file or directory (os error 2)".
// Thread-safe; never throws (beyond allocation failure).
std::string os_error_text(int error_number);

}  // namespace ostrel
