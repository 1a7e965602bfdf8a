/*
 * Turns the caller's environment into the one git is started with. Each pair must pass a check on
 * the shape of its name and then the scrub test, and those that remain keep their order. The
 * forced names are all on the scrub list too, so a caller's value for one of them is normally
 * dropped here, not just overridden.
 */
#include "git/env.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/text.h"

namespace ostrel {
namespace {

// Entries must be upper case, because names are folded before the lookup.
constexpr std::array<std::string_view, 26> kScrubbedNames = {
    "PAGER",
    "LC_ALL",
    "GIT_DIR",
    "GIT_PAGER",
    "GIT_PREFIX",
    "GIT_CONFIG",
    "GIT_WORK_TREE",
    "GIT_NAMESPACE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_GRAFT_FILE",
    "GIT_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_CONFIG_COUNT",
    "GIT_OPTIONAL_LOCKS",
    "GIT_QUARANTINE_PATH",
    "GIT_TERMINAL_PROMPT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_REPLACE_REF_BASE",
    "GIT_CONFIG_PARAMETERS",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_CEILING_DIRECTORIES",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
};

bool is_numbered_config_name(std::string_view upper) {
  for (std::string_view prefix :
       {std::string_view("GIT_CONFIG_KEY_"), std::string_view("GIT_CONFIG_VALUE_")}) {
    // The strict comparison keeps a bare "GIT_CONFIG_KEY_": all_of over an empty rest would be
    // true. "GIT_CONFIG_KEY_12" matches, "GIT_CONFIG_KEY_1A" does not.
    if (upper.size() > prefix.size() && upper.substr(0, prefix.size()) == prefix) {
      const std::string_view rest = upper.substr(prefix.size());
      return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
  }
  return false;
}

}  // namespace

bool is_scrubbed_env_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (std::find(kScrubbedNames.begin(), kScrubbedNames.end(), upper) != kScrubbedNames.end()) {
    return true;
  }
  return is_numbered_config_name(upper);
}

EnvPairs build_git_env(const EnvPairs& base) {
  EnvPairs result;
  result.reserve(base.size() + forced_git_env.size());
  for (const auto& [name, value] : base) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    if (is_scrubbed_env_name(name)) continue;
    result.emplace_back(name, value);
  }
  for (const auto& [name, value] : forced_git_env) result.emplace_back(name, value);
  return result;
}

}  // namespace ostrel
