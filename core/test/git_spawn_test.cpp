/*
 * Starts small script gits through spawn_git_status and judges the start by what the child prints,
 * how it ends, or which error comes back. A test usually writes a fake git into a temporary
 * folder, names that folder in the PATH handed to build_git_env, spawns, and lets run_to_end drain
 * both pipes and reap the child. Two parameterized tables cover the search for git and the change
 * of directory. Several tests compare the descriptors or children of the whole process, or change
 * its signals, current directory or standard streams for a while, so tests must not run side by
 * side in one process.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "capability_support.h"
#include "git/env.h"
#include "git/exit_status.h"
#include "git/spawn.h"
#include "git_test_support.h"

namespace ostrel {
namespace {

using test::Finished;
using test::TempDir;
using test::write_fake_git;

// Treats NUL as a terminator, not a separator: "A=1\0B=2\0" gives two parts and no empty third, as
// the loop stops once start reaches the size. A last piece without its NUL is still kept, and two
// NULs in a row give an empty part.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    // Without a further NUL, end is npos and the count is huge; substr cuts it to what is left of
    // the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

TEST(SpawnGitStatus, ChildSeesExactlyTheBuiltEnvironment) {
  TempDir dir;
  test::write_environment_git(dir.path());
  // Mixes pairs that must be dropped (GIT_DIR, GIT_CONFIG_KEY_0, lc_all) with repeated names,
  // where the last value wins: A ends as 2, and PATH ends as the folder with the fake, without
  // which git would not be found. EMPTY shows that an empty value is kept.
  const EnvPairs env = build_git_env({{"PATH", "/nonexistent"},
                                      {"A", "1"},
                                      {"GIT_DIR", "/elsewhere"},
                                      {"B", "x y"},
                                      {"A", "2"},
                                      {"lc_all", "de_DE"},
                                      {"PATH", dir.path()},
                                      {"GIT_CONFIG_KEY_0", "core.pager"},
                                      {"EMPTY", ""}});
  auto child = spawn_git_status(dir.path(), env);
  ASSERT_TRUE(child.ok()) << child.error().text();
  Finished done = test::run_to_end(child.value());
  std::vector<std::string> seen = split_nul(done.out);
  // The order of the environment is not part of the check; the expected list below is written in
  // sorted order to match.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = {"A=2",
                                       "B=x y",
                                       "EMPTY=",
                                       "GIT_OPTIONAL_LOCKS=0",
                                       "GIT_PAGER=cat",
                                       "GIT_TERMINAL_PROMPT=0",
                                       "LC_ALL=C",
                                       "PAGER=cat",
                                       "PATH=" + dir.path()};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(done.wait_status, 0);
}

TEST(SpawnGitStatus, ChildGetsTheFixedArgumentsAndDirectory) {
  TempDir dir;
  // Prints its own path and each argument on a line of its own, so an argument split or joined on
  // the way would show. /bin/pwd is spelled out because the child's PATH holds nothing but the
  // fake.
  write_fake_git(dir / "bin", "printf '%s\\n' \"$0\" \"$@\"; /bin/pwd");
  auto child = spawn_git_status(dir.path(), build_git_env({{"PATH", dir / "bin"}}));
  ASSERT_TRUE(child.ok()) << child.error().text();
  Finished done = test::run_to_end(child.value());
  // canonical() resolves symbolic links in the temporary path, as the folder may be reached
  // through one while pwd prints the resolved name.
  EXPECT_EQ(done.out, dir / "bin/git" +
                          "\nstatus\n--porcelain=v2\n--branch\n--untracked-files=all\n"
                          "--no-ahead-behind\n-z\n" +
                          std::filesystem::canonical(dir.path()).string() + "\n");
}

std::string read_proc(pid_t pid, const std::string& what) {
  return test::read_file("/proc/" + std::to_string(pid) + "/" + what);
}

// Finds the value of one "Name:<tab>value" line. The newline put before the name ties the match to
// the start of a line, so a longer name ending the same way is not taken. The + 2 steps over that
// newline and the colon: for SigIgn found at 0 the search for the value begins at 8. A missing
// field gives "?", which equals no expected mask.
std::string status_field(const std::string& status, const std::string& field) {
  const std::size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return "?";
  std::size_t start = status.find_first_not_of(" \t", at + field.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

// Starts git from a host that ignores SIGPIPE, blocks a signal and holds descriptors that
// are not close-on-exec, the base directory's among them; git must see none of that.
Result<GitChild, StartError> start_from_untidy_host(const TempDir& dir) {
  struct sigaction ignore {};
  // Ignored signals and the blocked mask both survive exec, so unless the start resets them git
  // would inherit this one, and SIGUSR1 below as well.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, previous_mask;
  // No :: on these two: macOS defines them as macros.
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
  const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  const int base = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // nor this one

  // "." is resolved against base, so the start has to use that descriptor and still keep it out of
  // git.
  auto child = spawn_git_status(".", build_git_env({{"PATH", dir.path()}}), base);

  ::close(base);
  ::close(inheritable);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Returned unchecked, so that the caller asserts only after the signal state and descriptors of
  // the test process are back as they were, even when the start failed.
  return child;
}

// As git itself sees it.
TEST(SpawnGitStatus, ChildStartsWithOnlyStdioAndDefaultSignals) {
  TempDir dir;
  test::write_start_reporting_git(dir.path());
  auto child = start_from_untidy_host(dir);
  ASSERT_TRUE(child.ok()) << child.error().text();
  Finished done = test::run_to_end(child.value());
  // Nothing may follow "blocked: " and "ignored: "; a leaked SIGPIPE or SIGUSR1 would appear there
  // by number.
  EXPECT_EQ(done.out, "descriptors: 0 1 2\nstdin is /dev/null: yes\nblocked: \nignored: \n");
  EXPECT_EQ(done.err, "");
}

// As /proc shows it, which sees the signals that the C library keeps for itself, too.
TEST(SpawnGitStatus, ChildStartsWithOnlyStdioAndDefaultSignalsAsProcShowsIt) {
  if (!test::have_proc()) GTEST_SKIP() << "needs /proc to look into another process";
  TempDir dir;
  // The exec turns the shell into sleep under the same pid, which gives a process that holds still
  // long enough to be looked at from outside.
  write_fake_git(dir.path(), "echo ready; exec /bin/sleep 30");
  auto child = start_from_untidy_host(dir);
  ASSERT_TRUE(child.ok()) << child.error().text();
  const pid_t pid = child.value().pid();

  // Output on the pipe proves that the script is running; only then is it worth waiting for the
  // name to change to sleep.
  UniqueFd out = child.value().take_stdout();
  pollfd wait_ready = {out.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&wait_ready, 1, 10000), 1);
  // At most 1000 rounds of 5 ms, about five seconds; the assertion after the loop tells a timeout
  // from success.
  for (int i = 0; i < 1000 && read_proc(pid, "comm") != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(read_proc(pid, "comm"), "sleep\n");

  // The new name shows before exec has closed the shell's close-on-exec descriptors, and
  // sleep's dynamic loader then opens its libraries for a moment: wait for the set to settle.
  // A descriptor that leaked through the start stays, so the wait ends in a failure.
  const auto open_fds = [pid] {
    // Lists another process's folder, so the descriptor this iterator itself opens does not turn
    // up in the set.
    std::set<int> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
  };
  std::set<int> child_fds = open_fds();
  for (int i = 0; i < 1000 && child_fds != std::set<int>{0, 1, 2}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    child_fds = open_fds();
  }
  EXPECT_EQ(child_fds, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  // Every signal default, glibc's two internal ones (SIGRTMIN-2, SIGRTMIN-1) included.
  const std::string status = read_proc(pid, "status");
  // The masks are hexadecimal with signal n at bit n-1: an inherited ignored SIGPIPE (13) would
  // read 0000000000001000 here.
  EXPECT_EQ(status_field(status, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(status, "SigCgt"), "0000000000000000");
  EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");

  // Released unreaped with the flag set: killed and reaped, no zombie left.
  { GitChild released = std::move(child.value()); }
  // A zombie still answers signal 0, so a failing kill with ESRCH shows that the destructor reaped
  // the child and did not merely kill it.
  EXPECT_TRUE(test::process_gone(pid));
}

// How "git" is found: along the absolute entries of git's own PATH. An empty or relative
// entry would name a folder inside the worktree, whose git must never run.
struct SearchCase {
  // Also becomes the test's name through the generator at the end of the table, so it must be
  // unique and made of letters, digits or underscores.
  std::string what;
  std::function<void(const TempDir&)> setup;
  std::function<std::string(const TempDir&)> path;  // the PATH value; absent when empty
  std::string output;                               // expected stdout, when git starts
  // Chooses the branch of the test: 0 means that git must start and output is compared; any other
  // value must be the reported errno, and output is not looked at.
  int start_error = 0;                              // expected errno, when it does not
};

class GitSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(GitSearch, FindsGitAlongTheChildsPath) {
  TempDir dir;
  GetParam().setup(dir);
  EnvPairs base;
  const std::string path = GetParam().path(dir);
  // An empty path still adds a PATH pair, with an empty value; EmptyPathFindsNothing depends on
  // that, since a missing PATH would bring in the default search path.
  if (path != "<unset>") base.emplace_back("PATH", path);
  // Compared again after the inner scope has destroyed the child, so a descriptor left open by
  // either a successful or a failed start is caught.
  const auto fds_before = test::open_fds();
  {
    auto child = spawn_git_status(dir / "tree", build_git_env(base));
    if (GetParam().start_error != 0) {
      ASSERT_FALSE(child.ok());
      EXPECT_EQ(child.error().os_error(), GetParam().start_error) << child.error().text();
    } else {
      ASSERT_TRUE(child.ok()) << child.error().text();
      Finished done = test::run_to_end(child.value());
      EXPECT_EQ(done.out, GetParam().output);
      EXPECT_EQ(done.wait_status, 0);
    }
  }
  EXPECT_EQ(test::open_fds(), fds_before);
}

// Makes a setup step that writes a git echoing `says` into folder `where`. It creates tree every
// time, because the test starts git there and a missing folder would give ENOENT for the wrong
// reason.
auto fake_at(std::string where, std::string says, mode_t mode = 0755) {
  return [where, says, mode](const TempDir& dir) {
    std::filesystem::create_directories(dir / "tree");
    test::write_file(dir / where + "/git", "#!/bin/sh\necho " + says + "\n", mode);
  };
}

// Fake gits inside the worktree (at its top and in its bin) and one outside, in @/bin.
void planted_and_outside(const TempDir& dir) {
  fake_at("tree", "planted")(dir);
  fake_at("tree/bin", "planted")(dir);
  fake_at("bin", "outside")(dir);
}

// Makes a function that puts the temporary folder in place of each "@". For ":@/bin" the loop adds
// ":" and the folder, moves start to 2, and the return adds "/bin". Text without "@" comes back
// unchanged.
auto path_of(std::string value) {
  return [value](const TempDir& dir) {
    std::string path;
    std::size_t start = 0;
    // "@" stands for the temporary folder.
    for (std::size_t at; (at = value.find('@', start)) != std::string::npos; start = at + 1) {
      path += value.substr(start, at - start) + dir.path();
    }
    return path + value.substr(start);
  };
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << c.what;
}

// Where planted_and_outside is the setup, "planted" in the output would mean that a git from the
// worktree ran. ENOENT stands for no candidate at all, EACCES for a git that was found but may not
// be executed.
INSTANTIATE_TEST_SUITE_P(
    Table, GitSearch,
    testing::Values(
        SearchCase{"AbsoluteEntry", fake_at("bin", "absolute"), path_of("/nonexistent:@/bin"),
                   "absolute\n"},
        SearchCase{"EmptyEntryIsSkipped", planted_and_outside, path_of(":@/bin"), "outside\n"},
        SearchCase{"TrailingEmptyEntryIsSkipped", planted_and_outside, path_of("/nonexistent:"), "",
                   ENOENT},
        SearchCase{"DotEntryIsSkipped", planted_and_outside, path_of(".:@/bin"), "outside\n"},
        SearchCase{"RelativeEntryIsSkipped", planted_and_outside, path_of("bin:@/bin"),
                   "outside\n"},
        SearchCase{"OnlyRelativeEntries", planted_and_outside, path_of(":.:bin:./bin"), "", ENOENT},
        SearchCase{"EmptyPathFindsNothing", planted_and_outside, path_of(""), "", ENOENT},
        SearchCase{"EntryWithTrailingSlash", fake_at("bin", "slash"), path_of("@/bin/"), "slash\n"},
        SearchCase{"FirstMatchWins",
                   [](const TempDir& dir) {
                     fake_at("one", "one")(dir);
                     fake_at("two", "two")(dir);
                   },
                   path_of("@/one:@/two"), "one\n"},
        SearchCase{"NotExecutableIsPassedOver",
                   [](const TempDir& dir) {
                     // Mode 0644 makes the first match unusable; the search must go on to the
                     // second and not stop with EACCES.
                     fake_at("one", "one", 0644)(dir);
                     fake_at("two", "two")(dir);
                   },
                   path_of("@/one:@/two"), "two\n"},
        SearchCase{"LastPathPairWins", [](const TempDir& dir) { fake_at("bin", "last")(dir); },
                   [](const TempDir& dir) { return dir / "bin"; }, "last\n"},
        SearchCase{"OnlyGitNotExecutable", fake_at("bin", "x", 0644), path_of("@/bin"), "", EACCES},
        SearchCase{"NoGitOnThePath", fake_at("bin", "x"), path_of("/nonexistent:@/tree"), "",
                   ENOENT},
        SearchCase{"HostPathPlaysNoPart", fake_at("bin", "x"), path_of("/nonexistent"), "",
                   ENOENT}),
    [](const testing::TestParamInfo<SearchCase>& info) { return info.param.what; });

TEST(SpawnGitStatus, LaterPathPairOverridesAnEarlierOne) {
  TempDir dir;
  write_fake_git(dir.path(), "echo found");
  auto child =
      spawn_git_status(dir.path(), build_git_env({{"PATH", "/nonexistent"}, {"PATH", dir.path()}}));
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_EQ(test::run_to_end(child.value()).out, "found\n");
}

TEST(SpawnGitStatus, WithoutPathUsesTheDefaultSearchPath) {
  TempDir dir;
  // With no PATH pair the real git runs. Its exit code depends on whether a repository surrounds
  // the temporary folder, so only a normal exit is required.
  auto child = spawn_git_status(dir.path(), build_git_env({}));
  ASSERT_TRUE(child.ok()) << child.error().text();  // the real git, from /usr/bin or /bin
  Finished done = test::run_to_end(child.value());
  EXPECT_TRUE(WIFEXITED(done.wait_status));
}

struct DirectoryCase {
  std::string what;
  std::function<std::string(const TempDir&)> directory;
  std::function<std::string(const TempDir&)> path;
  int start_error;
  // What directory_exists must say of the same text. It separates the two meanings of ENOENT:
  // false for a missing folder, true for a folder that is there when git is not. A regular file
  // counts as existing.
  bool exists;
};

class StartInDirectory : public testing::TestWithParam<DirectoryCase> {};

TEST_P(StartInDirectory, ReportsTheChangeOfDirectoryError) {
  TempDir dir;
  write_fake_git(dir / "bin", "echo ran");
  test::write_file(dir / "file", "not a folder");
  const std::string directory = GetParam().directory(dir);
  auto child = spawn_git_status(directory, build_git_env({{"PATH", GetParam().path(dir)}}));
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().os_error(), GetParam().start_error) << child.error().text();
  EXPECT_EQ(directory_exists(directory), GetParam().exists);
  // A failed start must have reaped any process it created; with none left, waitpid reports
  // ECHILD.
  EXPECT_TRUE(test::no_children_left());
}

// An empty name stays an empty text; joined to the folder it would name the temporary folder
// itself, which exists.
auto in(std::string name) {
  return [name](const TempDir& dir) { return name.empty() ? "" : dir / name; };
}
auto git_dir(const TempDir& dir) {
  return dir / "bin";
}

void PrintTo(const DirectoryCase& c, std::ostream* os) {
  *os << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartInDirectory,
    testing::Values(DirectoryCase{"MissingDirectory", in("gone"), git_dir, ENOENT, false},
                    DirectoryCase{"MissingDirectoryAndGit", in("gone"), path_of("/nonexistent"),
                                  ENOENT, false},
                    DirectoryCase{"EmptyDirectoryText", in(""), git_dir, ENOENT, false},
                    DirectoryCase{"RegularFile", in("file"), git_dir, ENOTDIR, true},
                    // Every candidate can be ruled out beforehand; the file must still be reported.
                    DirectoryCase{"RegularFileAndNoGit", in("file"), path_of("/nonexistent:sub:"),
                                  ENOTDIR, true},
                    DirectoryCase{"ExistingDirectoryWithoutGit", in("bin/.."),
                                  path_of("/nonexistent"), ENOENT, true}),
    [](const testing::TestParamInfo<DirectoryCase>& info) { return info.param.what; });

// Holds the process in another current directory until it goes out of scope.
class InDirectory {
 public:
  // The old folder is saved in the initializer, before the body changes it.
  explicit InDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// A relative directory is taken from the descriptor pinned at the call, not from whatever
// the current directory is when git starts; an absolute one ignores the descriptor.
TEST(SpawnGitStatus, RelativeDirectoryStartsAtTheBaseDescriptor) {
  TempDir dir;
  write_fake_git(dir / "bin", "/bin/pwd");
  // work exists under both a and b, so the path the child prints tells which base was used;
  // only-in-b can be found from one of them only.
  for (const char* folder : {"a/work", "b/work", "b/only-in-b"}) {
    std::filesystem::create_directories(dir / folder);
  }
  const std::string a = std::filesystem::canonical(dir / "a").string();
  const std::string b = std::filesystem::canonical(dir / "b").string();
  UniqueFd base_a = test::open_directory(a);
  ASSERT_TRUE(base_a.valid());
  const EnvPairs env = build_git_env({{"PATH", dir / "bin"}});
  // Declared after dir and so destroyed first: the process has left the temporary folder by the
  // time it is removed.
  InDirectory in_b(b);
  const auto fds_before = test::open_fds();

  struct Case {
    std::string directory;
    // -1 means no base descriptor, so the current directory, b here, applies.
    int base;
    std::string pwd;
  };
  const Case cases[] = {
      {"work", base_a.get(), a + "/work"},
      {"./work/..", base_a.get(), a},
      {"work", -1, b + "/work"},
      {b + "/work", base_a.get(), b + "/work"},
  };
  for (const Case& c : cases) {
    auto child = spawn_git_status(c.directory, env, c.base);
    ASSERT_TRUE(child.ok()) << c.directory << ": " << child.error().text();
    EXPECT_EQ(test::run_to_end(child.value()).out, c.pwd + "\n") << c.directory;
  }

  // The folder exists in the current directory but not under base_a, so falling back to the
  // current directory would show as a successful start.
  auto missing = spawn_git_status("only-in-b", env, base_a.get());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  // directory_exists must resolve names as the start does: against the descriptor if one is given,
  // else the current directory, with absolute paths ignoring both and an empty text naming
  // nothing.
  EXPECT_FALSE(directory_exists("only-in-b", base_a.get()));
  EXPECT_TRUE(directory_exists("only-in-b"));
  EXPECT_TRUE(directory_exists("work", base_a.get()));
  EXPECT_TRUE(directory_exists(b + "/only-in-b", base_a.get()));
  EXPECT_FALSE(directory_exists("", base_a.get()));
  EXPECT_TRUE(test::no_children_left());
  EXPECT_EQ(test::open_fds(), fds_before);
}

// A host whose own standard streams are closed: the pipes and /dev/null then come out as
// 0, 1 and 2, and the child must still get each in its place.
TEST(SpawnGitStatus, HostWithoutStandardStreams) {
  TempDir dir;
  // read meets the end of /dev/null at once and leaves line empty, hence "in=" in the expected
  // output.
  write_fake_git(dir.path(), "read line; echo \"in=$line\"; echo out; echo err >&2");
  const EnvPairs env = build_git_env({{"PATH", dir.path()}});
  int saved[3];
  // The copies are numbered 3 or higher, so they leave 0, 1 and 2 free for the pipes, and
  // close-on-exec keeps them out of git.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  auto child = spawn_git_status(dir.path(), env);
  std::optional<Finished> done;
  // A failed start is not asserted yet, as descriptors 1 and 2 are not the test's own streams
  // until the loop below restores them.
  if (child.ok()) done = test::run_to_end(child.value());
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_EQ(done->out, "in=\nout\n");
  EXPECT_EQ(done->err, "err\n");
  EXPECT_EQ(done->wait_status, 0);
}

// git gets SIGKILL when the thread that started it ends, as when its host dies.
TEST(SpawnGitStatus, GitDiesWithTheThreadThatStartedIt) {
  OSTREL_NEEDS_DEATH_WITH_HOST;
  TempDir dir;
  write_fake_git(dir.path(), "exec /bin/sleep 30");
  // Lives outside the thread, so the GitChild is still held when the thread ends; its destructor
  // cannot be what kills git.
  std::optional<GitChild> child;
  std::thread([&] {
    auto started = spawn_git_status(dir.path(), build_git_env({{"PATH", dir.path()}}));
    if (started.ok()) child.emplace(std::move(started).value());
  }).join();
  ASSERT_TRUE(child.has_value());
  bool reaped = false;
  // About ten seconds at most, well short of the 30 that sleep would take to end by itself.
  for (int i = 0; i < 2000 && !reaped; ++i) {
    auto state = child->try_reap();
    ASSERT_TRUE(state.ok()) << os_error_text(state.error());
    reaped = state.value() == ReapState::reaped;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reaped);
  // A variable: Apple's wait macros take their argument's address.
  const int status = child->wait_status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << exit_status_text(status);
}

TEST(SpawnGitStatus, NulByteStartsNoProcess) {
  TempDir dir;
  write_fake_git(dir.path(), "echo ran");
  const EnvPairs good = build_git_env({{"PATH", dir.path()}});
  const auto fds_before = test::open_fds();
  struct Case {
    std::string directory;
    EnvPairs env;
  };
  // One NUL each in the directory, a variable's name and a variable's value. The explicit lengths
  // are needed because a string built from a plain literal would stop at the NUL.
  const Case cases[] = {
      {dir.path() + std::string("\0x", 2), good},
      {dir.path(),
       [&] {
         auto env = good;
         env.emplace_back(std::string("A\0B", 3), "v");
         return env;
       }()},
      {dir.path(),
       [&] {
         auto env = good;
         env.emplace_back("A", std::string("v\0", 2));
         return env;
       }()},
  };
  for (const Case& c : cases) {
    auto child = spawn_git_status(c.directory, c.env);
    ASSERT_FALSE(child.ok());
    // No errno: the input is refused as such, not by a failed system call.
    EXPECT_EQ(child.error().os_error(), std::nullopt);
    EXPECT_EQ(child.error().text(), "nul byte found in provided data");
  }
  EXPECT_TRUE(test::no_children_left());
  EXPECT_EQ(test::open_fds(), fds_before);
  // Cut at the NUL this would be the temporary folder, which exists; false shows that the text is
  // not shortened.
  EXPECT_FALSE(directory_exists(dir.path() + std::string("\0", 1)));
}

TEST(StartError, TextOfAnOsError) {
  EXPECT_EQ(StartError::os(EACCES).text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace ostrel
