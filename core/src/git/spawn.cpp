#include "git/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "git/exit_status.h"
#include "git/kernel_features.h"
#include "git/spawn_child.h"
#include "git/syscall_numbers.h"

namespace ostrel {
namespace {

// glibc's execvp default when PATH is unset.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// "NAME=VALUE" strings as setenv would leave them applied in order: a repeated name keeps
// its first position and takes its last value.
std::vector<std::string> environment_strings(const EnvPairs& env, std::string_view* path) {
  std::vector<std::string> strings;
  std::unordered_map<std::string_view, std::size_t> position;
  strings.reserve(env.size());
  for (const auto& [name, value] : env) {
    std::string entry = name + "=" + value;
    if (auto [it, inserted] = position.try_emplace(name, strings.size()); !inserted) {
      strings[it->second] = std::move(entry);
    } else {
      strings.push_back(std::move(entry));
    }
    if (name == "PATH") *path = value;
  }
  return strings;
}

// Where "git" is looked for, in order: the absolute entries of `search_path` only. An empty
// or relative entry would name a folder inside the worktree, and a cloned tree must not be
// able to choose the git that runs in it (Go's os/exec refuses those too).
std::vector<std::string> git_candidates(std::string_view search_path) {
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = search_path.find(':', start);
    std::string_view entry = search_path.substr(start, end - start);
    if (entry.starts_with('/')) {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate += '/';
      candidate += "git";
      candidates.push_back(std::move(candidate));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return candidates;
}

// True when the parent can already tell that `candidate` does not exist, so executing it
// could only fail with ENOENT or ENOTDIR.
bool plainly_missing(const std::string& candidate) {
  struct stat info;
  return ::stat(candidate.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The candidates worth an execve. When all are plainly missing the last one stays, so that
// the child's own attempt decides the error as before.
std::vector<const char*> candidates_to_try(const std::vector<std::string>& candidates) {
  std::vector<const char*> kept;
  for (const std::string& candidate : candidates) {
    if (!plainly_missing(candidate)) kept.push_back(candidate.c_str());
  }
  if (kept.empty() && !candidates.empty()) kept.push_back(candidates.back().c_str());
  return kept;
}

// Keeps `fd` off 0, 1 and 2 (a host may have closed its own standard streams), so that the
// child's dup2s cannot clobber one of the descriptors they copy.
int move_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return 0;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A close-on-exec pipe, both ends above 2.
Result<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (int error = move_above_stdio(pipe.read_end); error != 0) return error;
  if (int error = move_above_stdio(pipe.write_end); error != 0) return error;
  return pipe;
}

// An output pipe whose read end alone is non-blocking: git must see a blocking pipe.
Result<Pipe, int> make_output_pipe() {
  auto pipe = make_pipe();
  if (!pipe) return pipe;
  const int fd = pipe.value().read_end.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return pipe;
}

Result<UniqueFd, int> open_null_device() {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (int error = move_above_stdio(fd); error != 0) return error;
  return fd;
}

// The child's stack: a block of the caller's own, which is idle while the child runs
// (CLONE_VFORK) and copied where vfork is a fork. The child needs little: raw system calls
// and one small buffer.
struct alignas(64) ChildStack {
  static constexpr std::size_t kSize = 32 * 1024;
  char bytes[kSize];
  void* top() { return bytes + kSize; }  // stacks grow down
};

// Every signal, glibc's internal ones included (pthread_sigmask would leave those open),
// blocked on this thread for as long as the object lives: no handler of the host may run
// in the child, which shares our memory.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const std::uint64_t all = ~std::uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous_, sizeof all);
  }
  ~AllSignalsBlocked() {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, sizeof previous_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  std::uint64_t previous_ = 0;
};

// clone() under ThreadSanitizer is taken for a fork and its state rebuilt in the child,
// which here shares our memory; glibc's own name for the same wrapper is not intercepted.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

// Starts the child and waits for its verdict: 0 once it has executed git, else the errno
// of the step that failed. A child that failed has been reaped. Sets *pid either way.
int start_child(ChildPlan& plan, UniqueFd report_read_end, UniqueFd report_write_end, pid_t* pid) {
  ChildStack stack;
  {
    AllSignalsBlocked blocked;
    // CLONE_VFORK: we resume once the child has executed git or exited.
    *pid = __clone(spawn_child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  if (*pid < 0) return errno;
  // Where vfork is emulated by a plain fork (qemu-user, valgrind), the child still runs
  // now: the report pipe ends when it has executed git or exited.
  report_write_end.reset();
  int child_error = 0;
  std::size_t got = 0;
  while (got < sizeof child_error) {
    const ssize_t n = ::read(report_read_end.get(), reinterpret_cast<char*>(&child_error) + got,
                             sizeof child_error - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      child_error = errno;
      ::kill(*pid, SIGKILL);  // unreaped, so the pid is still this child's
      got = sizeof child_error;
    }
  }
  if (got == 0) return 0;
  while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return child_error != 0 ? child_error : EIO;
}

// A child that started but cannot be handed out: it must not outlive the start.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string StartError::text() const {
  if (error_number_ == 0) return "nul byte found in provided data";
  return os_error_text(error_number_);
}

Result<GitChild, StartError> spawn_git_status(std::string_view directory, const EnvPairs& env,
                                              int base_directory) {
  if (has_nul(directory)) return StartError::nul_byte();
  for (const auto& [name, value] : env) {
    if (has_nul(name) || has_nul(value)) return StartError::nul_byte();
  }

  // Everything the child reads is built here: it may not allocate.
  std::string_view search_path = kDefaultSearchPath;
  std::vector<std::string> env_strings = environment_strings(env, &search_path);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const char* arg : git_status_args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  const std::vector<std::string> candidates = git_candidates(search_path);
  const std::vector<const char*> to_try = candidates_to_try(candidates);
  const std::string directory_text(directory);

  auto out = make_output_pipe();
  if (!out) return StartError::os(out.error());
  auto err = make_output_pipe();
  if (!err) return StartError::os(err.error());
  auto report = make_pipe();
  if (!report) return StartError::os(report.error());
  auto null_device = open_null_device();
  if (!null_device) return StartError::os(null_device.error());

  ChildPlan plan;
  plan.parent = ::getpid();
  plan.base_directory = base_directory;
  plan.directory = directory_text.c_str();
  plan.stdin_fd = null_device.value().get();
  plan.stdout_fd = out.value().write_end.get();
  plan.stderr_fd = err.value().write_end.get();
  plan.report_fd = report.value().write_end.get();
  plan.close_range_works = kernel_features().close_range;
  plan.candidates = to_try.data();
  plan.candidate_count = to_try.size();
  plan.argv = argv.data();
  plan.envp = envp.data();

  pid_t pid = -1;
  const int error = start_child(plan, std::move(report.value().read_end),
                                std::move(report.value().write_end), &pid);
  if (error != 0) return StartError::os(error);

  out.value().write_end.reset();
  err.value().write_end.reset();
  // Only we reap this pid, so it cannot have been reused yet. Kernels before 5.3 have no
  // pidfds; the child is then handed out without one.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid() && errno != ENOSYS) {
    const int open_error = errno;
    kill_and_reap(pid);
    return StartError::os(open_error);
  }
  return GitChild(pid, std::move(pidfd), std::move(out.value().read_end),
                  std::move(err.value().read_end));
}

bool directory_exists(std::string_view directory, int base_directory) {
  if (has_nul(directory)) return false;
  const int at = base_directory >= 0 && !directory.starts_with('/') ? base_directory : AT_FDCWD;
  // An O_PATH open resolves the text exactly as stat would, without opening the file itself.
  UniqueFd opened(::openat(at, std::string(directory).c_str(), O_PATH | O_CLOEXEC));
  return opened.valid();
}

}  // namespace ostrel
