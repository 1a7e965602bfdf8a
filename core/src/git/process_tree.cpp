#include "git/process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unique_fd.h"
#include "git/kernel_features.h"
#include "git/process_tree_detail.h"
#include "git/syscall_numbers.h"

namespace ostrel {
namespace {

// Stopped processes cannot start more, so the second round normally finds nothing; the
// bounds only keep a hostile tree from holding the worker.
constexpr int kMaxRounds = 8;
constexpr std::size_t kMaxDescendants = 4096;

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

// Children of `parent` as each of its threads' children file lists them.
std::vector<pid_t> children_from_task_files(pid_t parent) {
  std::vector<pid_t> children;
  const std::string task = "/proc/" + std::to_string(parent) + "/task/";
  for (pid_t tid : numeric_entries(task)) {
    for (pid_t child : parse_pid_list(read_small_file(task + std::to_string(tid) + "/children"))) {
      children.push_back(child);
    }
  }
  return children;
}

// Parent to children, from one pass over every /proc/<pid>/stat.
std::unordered_multimap<pid_t, pid_t> children_by_parent_scan() {
  std::unordered_multimap<pid_t, pid_t> children;
  for (pid_t pid : numeric_entries("/proc")) {
    if (auto stat = read_stat(pid)) children.emplace(stat->parent, pid);
  }
  return children;
}

struct Descendant {
  pid_t pid;
  pid_t parent;
  UniqueFd pidfd;  // invalid where the kernel has no pidfds
};

// Signals `d` if it is still the child of the parent it was found under and not a zombie.
// Through its pidfd when there is one: the check then proves the pidfd names the process
// found. Without one, the parent was stopped before `d` was found, so `d` cannot have been
// reaped and its pid reused since the check.
bool signal_descendant(const Descendant& d, int signal) {
  const std::optional<Stat> stat = read_stat(d.pid);
  if (!stat || stat->parent != d.parent || stat->state == 'Z' || stat->state == 'X') return false;
  if (d.pidfd.valid() && kernel_features().pidfd_send_signal) {
    return ::syscall(SYS_pidfd_send_signal, d.pidfd.get(), signal, nullptr, 0) == 0;
  }
  return ::kill(d.pid, signal) == 0;
}

class Walk {
 public:
  Walk(pid_t root, detail::ChildListing listing)
      : root_(root), scan_(listing == detail::ChildListing::stat_scan) {}

  // One round over every known parent; true if it found someone new.
  bool round() {
    std::unordered_multimap<pid_t, pid_t> scanned;
    if (scan_) scanned = children_by_parent_scan();
    bool added = false;
    // Index loop: found_ grows while it is walked, so new parents are walked this round too.
    for (std::size_t i = 0; i <= found_.size() && found_.size() < kMaxDescendants; ++i) {
      const pid_t parent = i == 0 ? root_ : found_[i - 1].pid;
      std::vector<pid_t> children;
      if (scan_) {
        auto [first, last] = scanned.equal_range(parent);
        for (auto it = first; it != last; ++it) children.push_back(it->second);
      } else {
        children = children_from_task_files(parent);
      }
      for (pid_t child : children) added |= adopt(child, parent);
    }
    return added;
  }

  void kill_all() {
    for (auto it = found_.rbegin(); it != found_.rend(); ++it) signal_descendant(*it, SIGKILL);
  }

 private:
  bool adopt(pid_t pid, pid_t parent) {
    if (pid == root_ || !seen_.insert(pid).second) return false;
    Descendant d{pid, parent, UniqueFd()};
    if (kernel_features().pidfd_open) {
      d.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!d.pidfd.valid()) return false;  // gone already
    }
    if (!signal_descendant(d, SIGSTOP)) return false;
    found_.push_back(std::move(d));
    return true;
  }

  pid_t root_;
  bool scan_;
  std::vector<Descendant> found_;  // parents before their children
  std::unordered_set<pid_t> seen_;
};

}  // namespace

void detail::kill_descendants(pid_t root, ChildListing listing) {
  Walk walk(root, listing);
  for (int round = 0; round < kMaxRounds && walk.round(); ++round) {
  }
  walk.kill_all();
}

void kill_descendants(pid_t root) {
  detail::kill_descendants(root, kernel_features().proc_children ? detail::ChildListing::task_files
                                                                 : detail::ChildListing::stat_scan);
}

}  // namespace ostrel
