#include "git/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "git/exit_status.h"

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

// Where "git" is looked for, in order. An empty entry means the current directory, which
// in the child is already the worktree.
std::vector<std::string> git_candidates(std::string_view search_path) {
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = search_path.find(':', start);
    std::string_view entry = search_path.substr(start, end - start);
    if (entry.empty()) {
      candidates.emplace_back("git");
    } else {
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

// True when the parent can already tell that `candidate`, seen from inside `directory`,
// does not exist, so spawning it could only fail with ENOENT or ENOTDIR.
bool plainly_missing(std::string_view directory, const std::string& candidate) {
  std::string seen_from_parent;
  if (candidate.front() == '/') {
    seen_from_parent = candidate;
  } else if (!directory.empty()) {
    seen_from_parent = std::string(directory) + "/" + candidate;
  } else {
    return false;
  }
  struct stat info;
  return ::stat(seen_from_parent.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Keeps the pipe ends off 0, 1 and 2 (a host may have closed its own standard streams),
// so that the child's dup2 and open actions cannot clobber one of them.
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

// A close-on-exec pipe whose read end alone is non-blocking: git must see a blocking pipe.
Result<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (int error = move_above_stdio(pipe.read_end); error != 0) return error;
  if (int error = move_above_stdio(pipe.write_end); error != 0) return error;
  const int flags = ::fcntl(pipe.read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return pipe;
}

// A posix_spawn file-actions or attributes object, destroyed only if its init succeeded.
template <typename T, int (*init)(T*), int (*destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { error_ = init(&object_); }
  ~SpawnObject() {
    if (error_ == 0) destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  int init_error() const { return error_; }
  T* get() { return &object_; }

 private:
  T object_;
  int error_;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

int add_file_actions(posix_spawn_file_actions_t* actions, const std::string& directory,
                     int stdout_fd, int stderr_fd) {
  if (int error = ::posix_spawn_file_actions_addchdir_np(actions, directory.c_str())) return error;
  if (int error = ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0)) {
    return error;
  }
  if (int error = ::posix_spawn_file_actions_adddup2(actions, stdout_fd, 1)) return error;
  if (int error = ::posix_spawn_file_actions_adddup2(actions, stderr_fd, 2)) return error;
#ifdef OSTREL_HAVE_ADDCLOSEFROM
  // Descriptors that other libraries in the host opened without close-on-exec.
  if (int error = ::posix_spawn_file_actions_addclosefrom_np(actions, 3)) return error;
#endif
  return 0;
}

// Every signal back to its default action (a host that ignores SIGPIPE must not hand
// that on to git) and nothing blocked.
int set_attributes(posix_spawnattr_t* attributes) {
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  if (int error = ::posix_spawnattr_setsigdefault(attributes, &all)) return error;
  if (int error = ::posix_spawnattr_setsigmask(attributes, &none)) return error;
  return ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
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

Result<GitChild, StartError> spawn_git_status(std::string_view directory, const EnvPairs& env) {
  if (has_nul(directory)) return StartError::nul_byte();
  for (const auto& [name, value] : env) {
    if (has_nul(name) || has_nul(value)) return StartError::nul_byte();
  }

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
  const std::string directory_text(directory);

  auto out = make_pipe();
  if (!out) return StartError::os(out.error());
  auto err = make_pipe();
  if (!err) return StartError::os(err.error());

  FileActions actions;
  if (actions.init_error() != 0) return StartError::os(actions.init_error());
  if (int error = add_file_actions(actions.get(), directory_text, out.value().write_end.get(),
                                   err.value().write_end.get())) {
    return StartError::os(error);
  }
  SpawnAttributes attributes;
  if (attributes.init_error() != 0) return StartError::os(attributes.init_error());
  if (int error = set_attributes(attributes.get())) return StartError::os(error);

  // Our own PATH search: posix_spawnp would search the host's PATH, not git's. glibc
  // reports a failed chdir or exec in the child as the return value and reaps that child.
  pid_t pid = -1;
  int not_found = ENOENT;
  bool access_denied = false;
  bool attempted = false;
  bool started = false;
  for (std::size_t i = 0; i < candidates.size() && !started; ++i) {
    const bool last = i + 1 == candidates.size();
    // Skipping is only an optimisation; at least one real attempt must be made so that a
    // bad directory reports its own error (ENOENT or ENOTDIR) from the child's chdir.
    if (plainly_missing(directory, candidates[i]) && (attempted || !last)) continue;
    attempted = true;
    const int error = ::posix_spawn(&pid, candidates[i].c_str(), actions.get(), attributes.get(),
                                    argv.data(), envp.data());
    if (error == 0) {
      started = true;
    } else if (error == EACCES) {
      access_denied = true;
    } else if (error == ENOENT || error == ENOTDIR) {
      not_found = error;
    } else {
      return StartError::os(error);
    }
  }
  if (!started) return StartError::os(access_denied ? EACCES : not_found);

  out.value().write_end.reset();
  err.value().write_end.reset();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    kill_and_reap(pid);
    return StartError::os(error);
  }
  return GitChild(pid, UniqueFd(pidfd), std::move(out.value().read_end),
                  std::move(err.value().read_end));
}

bool directory_exists(std::string_view directory) {
  if (has_nul(directory)) return false;
  struct stat info;
  return ::stat(std::string(directory).c_str(), &info) == 0;
}

}  // namespace ostrel
