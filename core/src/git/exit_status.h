#pragma once

#include <string>

namespace ostrel {

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)"; a signal
// without a name is shown as its bare number. `wait_status` is a raw wait status word.
// Pure; never throws (beyond allocation failure).
std::string exit_status_text(int wait_status);

// "{description} (os error {number})", e.g. "No such file or directory (os error 2)".
// Thread-safe; never throws (beyond allocation failure).
std::string os_error_text(int error_number);

}  // namespace ostrel
