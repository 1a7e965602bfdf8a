#include "git/exit_status.h"

#include <sys/wait.h>

#include <string_view>
#include <system_error>

// macOS has both, but hides them once a POSIX feature macro is defined.
#if defined(__APPLE__) && !(defined(SIGEMT) && defined(SIGINFO))
#error "SIGEMT or SIGINFO is hidden: define no POSIX feature macro on macOS"
#endif

namespace ostrel {
namespace {

struct SignalName {
  int number;
  std::string_view name;
};

// Looked up by this platform's numbers; SIGEMT and SIGINFO exist only on some systems.
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "SIGHUP"},     {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},   {SIGABRT, "SIGABRT"},
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
    {SIGFPE, "SIGFPE"},     {SIGKILL, "SIGKILL"}, {SIGBUS, "SIGBUS"},       {SIGSEGV, "SIGSEGV"},
    {SIGSYS, "SIGSYS"},     {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
    {SIGURG, "SIGURG"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},     {SIGCONT, "SIGCONT"},
    {SIGCHLD, "SIGCHLD"},   {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGIO, "SIGIO"},
    {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGWINCH, "SIGWINCH"},
#ifdef SIGINFO
    {SIGINFO, "SIGINFO"},
#endif
    {SIGUSR1, "SIGUSR1"},   {SIGUSR2, "SIGUSR2"},
};

std::string_view signal_name(int number) {
  for (const SignalName& entry : kSignalNames) {
    if (entry.number == number) return entry.name;
  }
  return {};
}

// WCOREDUMP is no part of POSIX, though every system we know has it; without it nothing says.
bool core_dumped([[maybe_unused]] int wait_status) {
#ifdef WCOREDUMP
  return WCOREDUMP(wait_status);
#else
  return false;
#endif
}

}  // namespace

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(number);
    if (const std::string_view name = signal_name(number); !name.empty()) {
      text += " (";
      text += name;
      text += ')';
    }
    if (core_dumped(wait_status)) text += " (core dumped)";
    return text;
  }
  // Only exits are waited for; anything else is shown raw rather than guessed at.
  return "unrecognized wait status: " + std::to_string(wait_status);
}

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

}  // namespace ostrel
