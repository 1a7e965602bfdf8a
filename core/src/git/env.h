#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

// Name/value pairs of an environment, in order; names and values are byte strings.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The program and its arguments, exactly as git receives them (argv[0] first).
inline constexpr std::array<const char*, 7> git_status_args = {
    "git", "status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind",
    "-z"};

// Appended after the caller's pairs, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> forced_git_env = {{
    {"LC_ALL", "C"},
    {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},
}};

// True when a caller's pair with this name must not reach git: a repository, config,
// pager or locale override (ASCII case-insensitive), or GIT_CONFIG_KEY_<n> /
// GIT_CONFIG_VALUE_<n>. A name that is not valid UTF-8 is kept. Pure; never throws.
bool is_scrubbed_env_name(std::string_view name);

// git's whole environment: the caller's pairs minus scrubbed names, then the forced pairs.
// A later pair of the same name overrides an earlier one when the child is started.
// Pairs whose name is empty or holds '=' are dropped too: "A=B=c" would set a variable
// other than the one named, and could carry a scrubbed name past the test.
// Pure; never throws (beyond allocation failure).
EnvPairs build_git_env(const EnvPairs& base);

}  // namespace ostrel
