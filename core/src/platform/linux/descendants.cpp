// Children from /proc: each thread's task/<tid>/children file (CONFIG_PROC_CHILDREN), or a
// scan of every /proc/<pid>/stat where the kernel lacks those files. Found processes are held
// through pidfds where the kernel has them.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "platform/descendants.h"
#include "platform/linux/kernel_features.h"
#include "platform/linux/syscall_numbers.h"

namespace ostrel::platform {
namespace {

std::string read_small_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string text;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::vector<pid_t> parse_pid_list(std::string_view text) {
  std::vector<pid_t> pids;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(" \n", at);
    const std::string_view word = text.substr(at, end - at);
    if (auto pid = parse_pid(word)) pids.push_back(*pid);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return pids;
}

struct Stat {
  pid_t parent;
  char state;
};

// The parent and state of `pid` from /proc/<pid>/stat: "pid (comm) S ppid ...", where comm
// may hold spaces and parentheses, so the fields start after the last ')'.
std::optional<Stat> read_stat(pid_t pid) {
  const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  const char state = text[close + 2];
  const std::size_t start = close + 4;
  const std::size_t end = text.find(' ', start);
  auto parent = parse_pid(std::string_view(text).substr(start, end - start));
  if (!parent) return std::nullopt;
  return Stat{*parent, state};
}

std::vector<pid_t> numeric_entries(const std::string& folder) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    if (auto pid = parse_pid(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

// Children of a parent as each of its threads' children file lists them, read per parent.
class TaskFileListing final : public ChildListing {
 public:
  std::vector<pid_t> children_of(pid_t parent) override {
    std::vector<pid_t> children;
    const std::string task = "/proc/" + std::to_string(parent) + "/task/";
    for (pid_t tid : numeric_entries(task)) {
      for (pid_t child : parse_pid_list(read_small_file(task + std::to_string(tid) + "/children"))) {
        children.push_back(child);
      }
    }
    return children;
  }
};

// Parent to children, from one pass over every /proc/<pid>/stat.
std::unique_ptr<ChildListing> stat_scan_listing() {
  auto listing = std::make_unique<SnapshotListing>();
  for (pid_t pid : numeric_entries("/proc")) {
    if (auto stat = read_stat(pid)) listing->add(stat->parent, pid);
  }
  return listing;
}

}  // namespace

std::unique_ptr<ChildListing> ChildListing::open(ListingMethod method) {
  if (method == ListingMethod::preferred && detail::kernel_features().proc_children) {
    return std::make_unique<TaskFileListing>();
  }
  return stat_scan_listing();
}

std::optional<FoundProcess> FoundProcess::hold(pid_t pid, pid_t parent) noexcept {
  UniqueFd pidfd;
  if (detail::kernel_features().pidfd_open) {
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) return std::nullopt;  // gone already
  }
  return FoundProcess(pid, parent, std::move(pidfd));
}

// Through the pidfd when there is one: the check then proves the pidfd names the process
// found. Without one, the parent was stopped before the process was found, so it cannot have
// been reaped and its pid reused since the check.
bool FoundProcess::signal_if_still_child(int signal_number) const noexcept {
  try {
    const std::optional<Stat> stat = read_stat(pid_);
    if (!stat || stat->parent != parent_ || stat->state == 'Z' || stat->state == 'X') return false;
  } catch (...) {
    return false;  // no memory to read the table with
  }
  if (handle_.valid() && detail::kernel_features().pidfd_send_signal) {
    return ::syscall(SYS_pidfd_send_signal, handle_.get(), signal_number, nullptr, 0) == 0;
  }
  return ::kill(pid_, signal_number) == 0;
}

}  // namespace ostrel::platform
