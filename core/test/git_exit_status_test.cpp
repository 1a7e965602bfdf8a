/*
 * Checks the text shown for a finished process and for an OS error number. The table feeds raw
 * wait statuses to exit_status_text; a further test builds siginfo records, converts them with
 * wait_status_from_siginfo and renders the result the same way, so both routes must agree on the
 * encoding.
 */
#include <errno.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "git/exit_status.h"
#include "platform/wait_status.h"

namespace ostrel {
namespace {

using platform::wait_status_from_siginfo;

struct StatusCase {
  int wait_status;
  std::string text;
};

class ExitStatusText : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusText, Renders) {
  EXPECT_EQ(exit_status_text(GetParam().wait_status), GetParam().text);
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << "wait status " << c.wait_status << ": " << c.text;
}

// A wait status holds the signal in its low 7 bits, the core dump flag in 0x80 and the exit code
// in the next byte: 11 | 0x80 is 139, SIGSEGV with a core. SIGUSR2 takes its number from the macro
// because it differs between systems.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatusText,
    testing::Values(StatusCase{0, "exit status: 0"}, StatusCase{1 << 8, "exit status: 1"},
                    StatusCase{128 << 8, "exit status: 128"},
                    StatusCase{255 << 8, "exit status: 255"},
                    StatusCase{SIGKILL, "signal: 9 (SIGKILL)"},
                    StatusCase{SIGTERM, "signal: 15 (SIGTERM)"},
                    StatusCase{SIGPIPE, "signal: " + std::to_string(SIGPIPE) + " (SIGPIPE)"},
                    StatusCase{SIGUSR2, "signal: " + std::to_string(SIGUSR2) + " (SIGUSR2)"},
                    StatusCase{SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
                    StatusCase{SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
                    // Unnamed signals are shown bare.
                    StatusCase{40, "signal: 40"}, StatusCase{40 | 0x80, "signal: 40 (core dumped)"}
#ifdef SIGEMT
                    ,
                    StatusCase{SIGEMT, "signal: " + std::to_string(SIGEMT) + " (SIGEMT)"}
#endif
#ifdef SIGINFO
                    ,
                    StatusCase{SIGINFO, "signal: " + std::to_string(SIGINFO) + " (SIGINFO)"}
#endif
#ifdef __linux__
                    ,
                    StatusCase{16, "signal: 16"},  // SIGSTKFLT has no name in the table
                    StatusCase{SIGIO, "signal: 29 (SIGIO)"}
#endif
                    ),
    // The expected text with each run of other characters as one '_': signal_9_SIGKILL.
    [](const testing::TestParamInfo<StatusCase>& info) {
      std::string name;
      for (char c : info.param.text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
          name += c;
        } else if (!name.empty() && name.back() != '_') {
          name += '_';
        }
      }
      // A text ending in ')' leaves a '_' at the end: "signal: 11 (SIGSEGV) (core dumped)" becomes
      // signal_11_SIGSEGV_core_dumped once it is removed.
      if (!name.empty() && name.back() == '_') name.pop_back();
      return name;
    });

TEST(WaitStatusFromSiginfo, EncodesEachWayOfEnding) {
  siginfo_t info{};
  // si_code decides what si_status means: an exit code after CLD_EXITED, a signal number after
  // CLD_KILLED or CLD_DUMPED. The record is reused, so both fields are set anew for each step.
  info.si_code = CLD_EXITED;
  info.si_status = 3;
  EXPECT_EQ(exit_status_text(wait_status_from_siginfo(info)), "exit status: 3");
  info.si_code = CLD_KILLED;
  info.si_status = SIGKILL;
  EXPECT_EQ(exit_status_text(wait_status_from_siginfo(info)), "signal: 9 (SIGKILL)");
  info.si_code = CLD_DUMPED;
  info.si_status = SIGSEGV;
  EXPECT_EQ(exit_status_text(wait_status_from_siginfo(info)), "signal: 11 (SIGSEGV) (core dumped)");
  info.si_code = CLD_EXITED;
  info.si_status = 0;
  // Compared as a raw number, since a clean exit must encode to exactly 0.
  EXPECT_EQ(wait_status_from_siginfo(info), 0);
}

TEST(OsErrorText, IsDescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace ostrel
