#include "git/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "git/exit_status.h"
#include "platform/files.h"
#include "platform/process.h"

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

// A close-on-exec pipe, both ends above 2, so that the start's copies onto 0, 1 and 2
// cannot clobber one of the descriptors they copy.
Result<platform::Pipe, int> make_pipe() {
  auto pipe = platform::make_pipe();
  if (!pipe) return pipe;
  if (int error = platform::move_above_stdio(pipe.value().read_end); error != 0) return error;
  if (int error = platform::move_above_stdio(pipe.value().write_end); error != 0) return error;
  return pipe;
}

// An output pipe whose read end alone is non-blocking: git must see a blocking pipe.
Result<platform::Pipe, int> make_output_pipe() {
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
  if (int error = platform::move_above_stdio(fd); error != 0) return error;
  return fd;
}

// A child that started but cannot be handed out: it must not outlive the start.
void kill_and_reap(pid_t pid) {
  const platform::ChildRef child{pid, -1};
  platform::signal_child(child, SIGKILL);
  platform::reap(child);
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
  auto null_device = open_null_device();
  if (!null_device) return StartError::os(null_device.error());

  platform::StartPlan plan;
  plan.base_directory = base_directory;
  plan.directory = directory_text.c_str();
  plan.stdin_fd = null_device.value().get();
  plan.stdout_fd = out.value().write_end.get();
  plan.stderr_fd = err.value().write_end.get();
  plan.candidates = to_try.data();
  plan.candidate_count = to_try.size();
  plan.argv = argv.data();
  plan.envp = envp.data();

  pid_t pid = -1;
  if (int error = platform::start_child(plan, &pid); error != 0) return StartError::os(error);

  out.value().write_end.reset();
  err.value().write_end.reset();
  // Only we reap this pid, so it cannot have been reused yet.
  auto exit_event = platform::open_exit_event(pid);
  if (!exit_event) {
    kill_and_reap(pid);
    return StartError::os(exit_event.error());
  }
  return GitChild(pid, std::move(exit_event).value(), std::move(out.value().read_end),
                  std::move(err.value().read_end));
}

bool directory_exists(std::string_view directory, int base_directory) {
  return platform::path_exists(directory, base_directory);
}

}  // namespace ostrel
