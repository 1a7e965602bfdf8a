/*
 * Packs waitid's separate code and status into one word: exit code 3 gives 0x0300, signal 6 with a
 * core dump 0x86.
 */
#include "platform/wait_status.h"

namespace ostrel::platform {

int wait_status_from_siginfo(const siginfo_t& info) noexcept {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:  // CLD_KILLED
      return info.si_status & 0x7f;
  }
}

}  // namespace ostrel::platform
