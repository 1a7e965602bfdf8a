// The parser against output of the real git, from repositories made in a temporary folder.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "status/fingerprint.h"
#include "status/parser.h"

namespace ostrel {
namespace {

// A temporary home and work tree; git runs with a hermetic environment of our own.
class GitRepo {
 public:
  // mkdtemp writes the final name over the X characters in place, so it needs the string's own
  // buffer. root_ is set after that has succeeded; on failure it stays empty, and the destructor
  // then removes nothing.
  GitRepo() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-status-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    root_ = pattern;
    std::filesystem::create_directory(root_ + "/home");
    std::filesystem::create_directory(root_ + "/repo");
  }
  ~GitRepo() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  std::string work_tree() const { return root_ + "/repo"; }

  // False when the file system refuses the name (some refuse bytes that are not UTF-8).
  bool write(const std::string& name, const std::string& content) {
    std::ofstream file(work_tree() + "/" + name, std::ios::binary | std::ios::trunc);
    file << content;
    return static_cast<bool>(file);
  }

  // Runs git in the work tree and returns its standard output; a failed git fails the test
  // unless `may_fail`.
  std::string git(const std::vector<std::string>& args, bool may_fail = false) {
    // With -C git changes directory by itself, so the test process keeps its own current
    // directory.
    std::vector<std::string> argv = {"git", "-C", work_tree()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // This list replaces the whole environment. HOME is an empty folder and the system
    // configuration is switched off, so the user's settings cannot change the output. That also
    // leaves no configured identity, which commit needs, hence the author and committer names.
    std::vector<std::string> env = {"HOME=" + root_ + "/home", "PATH=" + path,
                                    "GIT_CONFIG_NOSYSTEM=1",   "LC_ALL=C",
                                    "GIT_AUTHOR_NAME=t",       "GIT_AUTHOR_EMAIL=t@t",
                                    "GIT_COMMITTER_NAME=t",    "GIT_COMMITTER_EMAIL=t@t"};

    int out[2];
    if (::pipe(out) != 0) {
      ADD_FAILURE() << "pipe failed";
      return {};
    }
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
    // Standard error goes to a file, so there is a single pipe to read, and git cannot stall on a
    // second one that nobody empties. The file is read back if git fails.
    const std::string err_path = root_ + "/git.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made as descriptor 1 is not close-on-exec, unlike the two pipe ends themselves, so
    // git keeps just that one.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, "git", &actions, nullptr, pointers(argv).data(), pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    std::string stdout_bytes;
    char chunk[8192];
    ssize_t n;
    // The end of the output shows because our own write end is closed by now; with it open, read
    // would wait forever. If git did not start, nobody holds the pipe and the loop ends at once. A
    // read interrupted by a signal is tried again.
    while ((n = ::read(out[0], chunk, sizeof chunk)) != 0) {
      if (n > 0) stdout_bytes.append(chunk, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    ::close(out[0]);
    if (spawned != 0) {
      ADD_FAILURE() << "could not start git: error " << spawned;
      return {};
    }
    int status = 0;
    // The wait comes after the pipe has been emptied. In the other order a git with more output
    // than the pipe holds would block, and both sides would wait for each other.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as a failure just like a nonzero exit status.
    if (!may_fail && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      std::ifstream err(err_path);
      ADD_FAILURE() << "git " << args.front() << " failed: " << err.rdbuf();
    }
    return stdout_bytes;
  }

  std::string status() {
    // These are the arguments that spawn_git_status is tested for in git_spawn_test.cpp, so the
    // parser is checked against the same output format.
    return git({"status", "--porcelain=v2", "--branch", "--untracked-files=all",
                "--no-ahead-behind", "-z"});
  }

  std::string head_id() {
    // rev-parse ends the id with a newline, which the parsed head does not have.
    std::string id = git({"rev-parse", "HEAD"});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  void commit_all(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

 private:
  // The result points into the given strings, which must stay alive and unchanged until the spawn
  // call is over. The closing null marks the end of the list for exec.
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  }

  std::string root_;
};

// Parses `raw`, checks what every successful parse of it must show, and returns the state.
WorktreeState parse_ok(const std::string& raw) {
  auto result = parse_status(raw);
  if (!result.ok()) {
    ADD_FAILURE() << result.error().message << " for output of " << raw.size() << " bytes";
    // The failure is already recorded. The empty state lets the caller go on to its own checks,
    // most of which will then fail too.
    return {};
  }
  // The fingerprint is taken from the raw bytes, not from the parsed paths.
  EXPECT_EQ(result.value().status_fingerprint, status_fingerprint(raw));
  return std::move(result).value();
}

using Paths = std::vector<std::string>;
using namespace std::string_literals;

TEST(ParseRealGitTest, UnbornBranch) {
  GitRepo repo;
  // The branch is named here because git's default name depends on its version and configuration.
  repo.git({"init", "-q", "--initial-branch=main"});
  ASSERT_TRUE(repo.write("new.txt", "x\n"));
  const WorktreeState state = parse_ok(repo.status());
  EXPECT_EQ(state.dirty_count, 1u);
  EXPECT_EQ(state.paths, Paths{"new.txt"});
  // Before the first commit there is no id to report, though the branch already has a name.
  EXPECT_FALSE(state.head.has_value());
  EXPECT_EQ(state.branch, "main");
}

TEST(ParseRealGitTest, DetachedHeadWithChanges) {
  GitRepo repo;
  repo.git({"init", "-q", "--initial-branch=main"});
  ASSERT_TRUE(repo.write("kept.txt", "1\n"));
  ASSERT_TRUE(repo.write("gone.txt", "1\n"));
  repo.commit_all("first");
  repo.git({"checkout", "-q", "--detach"});
  // One path for each kind of change: kept.txt is modified but not staged, gone.txt is deleted,
  // and added.txt is new and staged.
  ASSERT_TRUE(repo.write("kept.txt", "2\n"));
  std::filesystem::remove(repo.work_tree() + "/gone.txt");
  ASSERT_TRUE(repo.write("added.txt", "3\n"));
  repo.git({"add", "added.txt"});

  const WorktreeState state = parse_ok(repo.status());
  EXPECT_EQ(state.dirty_count, 3u);
  EXPECT_EQ(state.paths, (Paths{"added.txt", "gone.txt", "kept.txt"}));
  EXPECT_EQ(state.head, repo.head_id());
  EXPECT_FALSE(state.branch.has_value());
}

TEST(ParseRealGitTest, RenameListsNewPathThenSource) {
  GitRepo repo;
  repo.git({"init", "-q", "--initial-branch=main"});
  ASSERT_TRUE(repo.write("old name.txt", "some content that git can match\n"));
  repo.commit_all("first");
  repo.git({"mv", "old name.txt", "new name.txt"});

  const std::string raw = repo.status();
  // An octal escape takes at most three digits, so this is a NUL followed by "2 R. ". The s suffix
  // keeps the NUL in the string. The check makes sure that git reported a rename and not a
  // deletion plus an addition.
  EXPECT_NE(raw.find("\0002 R. "s), std::string::npos);
  const WorktreeState state = parse_ok(raw);
  // A rename is one change but adds two paths, so the count and the length of the list differ
  // here.
  EXPECT_EQ(state.dirty_count, 1u);
  EXPECT_EQ(state.paths, (Paths{"new name.txt", "old name.txt"}));
  EXPECT_EQ(state.head, repo.head_id());
  EXPECT_EQ(state.branch, "main");
}

TEST(ParseRealGitTest, MergeConflict) {
  GitRepo repo;
  repo.git({"init", "-q", "--initial-branch=main"});
  ASSERT_TRUE(repo.write("shared.txt", "base\n"));
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "side"});
  ASSERT_TRUE(repo.write("shared.txt", "side\n"));
  repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  ASSERT_TRUE(repo.write("shared.txt", "main\n"));
  repo.commit_all("main");
  // Both branches changed the same line since "base", so the merge stops with a conflict and git
  // exits with a nonzero status, which is expected here.
  repo.git({"merge", "-q", "side"}, /*may_fail=*/true);

  const std::string raw = repo.status();
  EXPECT_NE(raw.find("\0u UU "s), std::string::npos);
  const WorktreeState state = parse_ok(raw);
  EXPECT_EQ(state.dirty_count, 1u);
  EXPECT_EQ(state.paths, Paths{"shared.txt"});
  // The stopped merge made no commit, so the head is still the last commit on main.
  EXPECT_EQ(state.head, repo.head_id());
  EXPECT_EQ(state.branch, "main");
}

TEST(ParseRealGitTest, Sha256Repository) {
  GitRepo repo;
  repo.git({"init", "-q", "--initial-branch=main", "--object-format=sha256"});
  ASSERT_TRUE(repo.write("a.txt", "1\n"));
  repo.commit_all("first");
  ASSERT_TRUE(repo.write("a.txt", "2\n"));
  ASSERT_TRUE(repo.write("b.txt", "3\n"));
  repo.git({"add", "b.txt"});

  const WorktreeState state = parse_ok(repo.status());
  EXPECT_EQ(state.dirty_count, 2u);
  EXPECT_EQ(state.paths, (Paths{"a.txt", "b.txt"}));
  ASSERT_TRUE(state.head.has_value());
  // A SHA-256 id has 64 hexadecimal digits where a SHA-1 id has 40, so the parser must not insist
  // on the shorter length.
  EXPECT_EQ(state.head->size(), 64u);
  EXPECT_EQ(state.head, repo.head_id());
  EXPECT_EQ(state.branch, "main");
}

TEST(ParseRealGitTest, UntrackedPathsWithSpacesAndNewline) {
  GitRepo repo;
  repo.git({"init", "-q", "--initial-branch=main"});
  // write() does not create folders, so this one has to exist first.
  std::filesystem::create_directory(repo.work_tree() + "/dir with space");
  ASSERT_TRUE(repo.write("dir with space/inner file", ""));
  ASSERT_TRUE(repo.write("line\nbreak", ""));
  ASSERT_TRUE(repo.write(" leading", ""));

  const WorktreeState state = parse_ok(repo.status());
  EXPECT_EQ(state.dirty_count, 3u);
  // With -z git ends each path with a NUL and does not quote it, so the newline and the leading
  // space belong to the names. The file inside the folder is listed by itself because of
  // --untracked-files=all.
  EXPECT_EQ(state.paths, (Paths{" leading", "dir with space/inner file", "line\nbreak"}));
  EXPECT_FALSE(state.head.has_value());
}

TEST(ParseRealGitTest, UntrackedPathThatIsNotUtf8) {
  GitRepo repo;
  repo.git({"init", "-q", "--initial-branch=main"});
  if (!repo.write("bad\xFF.txt", "")) GTEST_SKIP() << "file system refuses the byte FF in names";

  const std::string raw = repo.status();
  // The byte arrives from git unchanged, so the replacement checked below is the parser's work.
  EXPECT_NE(raw.find("? bad\xFF.txt"), std::string::npos);
  const WorktreeState state = parse_ok(raw);
  EXPECT_EQ(state.dirty_count, 1u);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which takes the place of the
  // single invalid byte.
  EXPECT_EQ(state.paths, Paths{"bad\xEF\xBF\xBD.txt"});
}

}  // namespace
}  // namespace ostrel
