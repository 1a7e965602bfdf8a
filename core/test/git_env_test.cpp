/*
 * Checks the environment and the command line that git status is started with. The first table
 * asks, name by name, whether a variable is scrubbed; the second runs whole lists through
 * build_git_env and compares the result pair by pair, order included. Expected lists go through
 * with_forced, which adds the forced pairs at the end. Both tables turn their cases into test
 * names, which GoogleTest requires to be unique and made of plain characters.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "git/env.h"

namespace ostrel {
namespace {

struct NameCase {
  std::string name;
  bool scrubbed;
};

class ScrubbedName : public testing::TestWithParam<NameCase> {};

TEST_P(ScrubbedName, MatchesWholeNamesOnly) {
  EXPECT_EQ(is_scrubbed_env_name(GetParam().name), GetParam().scrubbed) << GetParam().name;
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.name) << (c.scrubbed ? " scrubbed" : " kept");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScrubbedName,
    testing::Values(
        // Any ASCII letter case of a listed name.
        NameCase{"GIT_DIR", true}, NameCase{"git_dir", true}, NameCase{"Git_Dir", true},
        NameCase{"lc_all", true}, NameCase{"Pager", true}, NameCase{"GIT_WORK_TREE", true},
        NameCase{"GIT_CONFIG", true}, NameCase{"GIT_CONFIG_COUNT", true},
        NameCase{"GIT_CONFIG_PARAMETERS", true}, NameCase{"git_ceiling_directories", true},
        NameCase{"GIT_DISCOVERY_ACROSS_FILESYSTEM", true},
        NameCase{"GIT_ALTERNATE_OBJECT_DIRECTORIES", true},
        // Numbered config pairs, and only those.
        NameCase{"GIT_CONFIG_KEY_0", true}, NameCase{"GIT_CONFIG_KEY_12", true},
        NameCase{"GIT_CONFIG_VALUE_3", true}, NameCase{"git_config_key_7", true},
        NameCase{"GIT_CONFIG_KEY_", false}, NameCase{"GIT_CONFIG_VALUE_", false},
        NameCase{"GIT_CONFIG_KEY_1a", false}, NameCase{"GIT_CONFIG_KEY_-1", false},
        NameCase{"GIT_CONFIG_KEYS", false}, NameCase{"GIT_CONFIG_GLOBAL", false},
        // Prefixes, suffixes and look-alikes stay.
        NameCase{"GIT_DIR_X", false}, NameCase{"MY_GIT_DIR", false},
        NameCase{"GIT_EXEC_PATH", false}, NameCase{"GIT_DIR ", false}, NameCase{"LANG", false},
        NameCase{"LC_CTYPE", false}, NameCase{"", false},
        // Only ASCII letters fold; a non-UTF-8 name is never scrubbed.
        NameCase{"G\xC4\xB0T_DIR", false}, NameCase{"GIT_DIR\xFF", false},
        NameCase{"\xFFGIT_DIR", false}),
    // Other bytes than letters, digits and '_' show as xHH: "GIT_DIR " is kept_GIT_DIRx20.
    [](const testing::TestParamInfo<NameCase>& info) {
      // The prefix gives even the empty name a usable test name, "kept_". Escaping instead of
      // dropping bytes keeps near twins apart: "GIT_DIR\xFF" becomes kept_GIT_DIRxFF, beside
      // GIT_DIRx20 for the one with a space.
      std::string name = info.param.scrubbed ? "scrubbed_" : "kept_";
      // The unsigned type matters: isalnum must not get a negative value, and c >> 4 must stay
      // within 0 to 15 to index the digits. For FF both halves give 15, the digit F.
      for (unsigned char c : info.param.name) {
        if (std::isalnum(c) || c == '_') {
          name += static_cast<char>(c);
        } else {
          name += 'x';
          name += "0123456789ABCDEF"[c >> 4];
          name += "0123456789ABCDEF"[c & 15];
        }
      }
      return name;
    });

using Pairs = EnvPairs;

Pairs with_forced(Pairs pairs) {
  // Takes the pairs from forced_git_env itself, in its order, so a changed entry there needs no
  // edit in the table below.
  for (const auto& [name, value] : forced_git_env) pairs.emplace_back(name, value);
  return pairs;
}

struct BuildCase {
  std::string what;
  Pairs base;
  Pairs expected;
};

class BuildGitEnv : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildGitEnv, KeepsOrderDropsScrubbedAndAppendsForced) {
  EXPECT_EQ(build_git_env(GetParam().base), GetParam().expected);
}

void PrintTo(const BuildCase& c, std::ostream* os) {
  *os << c.what;
}

// An environment entry is one NAME=value string, split at its first '='. A name "A=B" with value
// "c" would read back as A with value "B=c", so such names must go, while the value "=v=" is
// harmless: "OK==v=" still splits into OK and "=v=".
INSTANTIATE_TEST_SUITE_P(
    Table, BuildGitEnv,
    testing::Values(
        BuildCase{"empty base gives the forced pairs", {}, with_forced({})},
        BuildCase{"repository overrides dropped",
                  {{"git_dir", "a"},
                   {"Git_Dir", "b"},
                   {"GIT_DIR", "c"},
                   {"GIT_DIR_X", "d"},
                   {"MY_GIT_DIR", "e"},
                   {"GIT_EXEC_PATH", "f"}},
                  with_forced({{"GIT_DIR_X", "d"}, {"MY_GIT_DIR", "e"}, {"GIT_EXEC_PATH", "f"}})},
        BuildCase{"locale gives way, other locale variables pass",
                  {{"lc_All", "de_DE.UTF-8"}, {"LANG", "fr_FR"}, {"LC_CTYPE", "UTF-8"}},
                  with_forced({{"LANG", "fr_FR"}, {"LC_CTYPE", "UTF-8"}})},
        BuildCase{"forced names in the base never survive",
                  {{"GIT_PAGER", "less"},
                   {"pager", "more"},
                   {"GIT_TERMINAL_PROMPT", "1"},
                   {"Git_Optional_Locks", "1"}},
                  with_forced({})},
        BuildCase{"duplicates kept in order for the later one to win",
                  {{"A", "1"}, {"B", "2"}, {"A", "3"}},
                  with_forced({{"A", "1"}, {"B", "2"}, {"A", "3"}})},
        BuildCase{"non-UTF-8 names and values kept",
                  {{"GIT_DIR\xFF", "x"}, {"V", "\xC3\x28"}},
                  with_forced({{"GIT_DIR\xFF", "x"}, {"V", "\xC3\x28"}})},
        BuildCase{"names that are empty or hold '=' dropped",
                  {{"", "x"}, {"GIT_DIR=", "y"}, {"A=B", "c"}, {"=", ""}, {"OK", "=v="}},
                  with_forced({{"OK", "=v="}})}),
    // "names that are empty" becomes NamesThatAreEmpty: short names keep CTest's lines short.
    [](const testing::TestParamInfo<BuildCase>& info) {
      std::string name;
      bool word_start = true;
      // Only the first letter of a word is raised and the others keep their case, so "non-UTF-8
      // names and values kept" becomes NonUTF8NamesAndValuesKept. Two descriptions that differ
      // only in punctuation would collide.
      for (char c : info.param.what) {
        const auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte)) {
          word_start = true;
          continue;
        }
        name += word_start ? static_cast<char>(std::toupper(byte)) : c;
        word_start = false;
      }
      return name;
    });

TEST(GitStatusArgs, AreTheFixedCommandLine) {
  const std::vector<std::string> args(git_status_args.begin(), git_status_args.end());
  // Order and count are compared too, with the program name first as argv[0], so any change to
  // git_status_args has to be repeated here.
  EXPECT_EQ(args, (std::vector<std::string>{"git", "status", "--porcelain=v2", "--branch",
                                            "--untracked-files=all", "--no-ahead-behind", "-z"}));
}

}  // namespace
}  // namespace ostrel
