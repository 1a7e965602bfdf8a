// Feeds arbitrary name/value pairs to build_git_env and checks the environment git would get
// against a plain reimplementation of the name test.
//
// Input: fields separated by NUL bytes, taken two at a time as name and value (a last field
// without a partner is a name with an empty value).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "git/env.h"

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG; the fuzzer
// records the abort as a crash with its input.
void check(bool condition) {
  if (!condition) std::abort();
}

// Well-formed UTF-8, row by row from the Unicode standard's table of well-formed byte
// sequences.
bool reference_is_utf8(std::string_view s) {
  std::size_t i = 0;
  // Whether the byte `k` places after `i` exists and lies in the inclusive range. A position past
  // the end fails, so a sequence cut short matches no row and the text is rejected.
  const auto at = [&](std::size_t k, unsigned low, unsigned high) {
    if (i + k >= s.size()) return false;
    const unsigned byte = static_cast<unsigned char>(s[i + k]);
    return byte >= low && byte <= high;
  };
  // Each pass consumes one whole sequence. The narrower second-byte ranges matter: after E0 and F0
  // they exclude overlong forms, after ED the surrogates, and after F4 values above U+10FFFF. For
  // example, ED A0 80 matches no row and returns false.
  while (i < s.size()) {
    if (at(0, 0x00, 0x7F)) {
      i += 1;
    } else if (at(0, 0xC2, 0xDF) && at(1, 0x80, 0xBF)) {
      i += 2;
    } else if ((at(0, 0xE0, 0xE0) && at(1, 0xA0, 0xBF) && at(2, 0x80, 0xBF)) ||
               (at(0, 0xE1, 0xEC) && at(1, 0x80, 0xBF) && at(2, 0x80, 0xBF)) ||
               (at(0, 0xED, 0xED) && at(1, 0x80, 0x9F) && at(2, 0x80, 0xBF)) ||
               (at(0, 0xEE, 0xEF) && at(1, 0x80, 0xBF) && at(2, 0x80, 0xBF))) {
      i += 3;
    } else if ((at(0, 0xF0, 0xF0) && at(1, 0x90, 0xBF) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF)) ||
               (at(0, 0xF1, 0xF3) && at(1, 0x80, 0xBF) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF)) ||
               (at(0, 0xF4, 0xF4) && at(1, 0x80, 0x8F) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF))) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Written in upper case, because the name under test is upper-cased before the comparison. The
// array size must match the list: a spare element would be an empty view, and the empty name would
// then count as listed.
constexpr std::array<std::string_view, 26> kReferenceNames = {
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

// At least one digit must follow the prefix: "GIT_CONFIG_KEY_0" matches, "GIT_CONFIG_KEY_" and
// "GIT_CONFIG_KEY_1x" do not.
bool prefix_then_digits(std::string_view upper, std::string_view prefix) {
  if (upper.size() <= prefix.size() || upper.substr(0, prefix.size()) != prefix) return false;
  for (char c : upper.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool reference_is_scrubbed(std::string_view name) {
  // A name that is not valid UTF-8 is never scrubbed, even if it begins like a listed one.
  if (!reference_is_utf8(name)) return false;
  std::string upper;
  // Folds ASCII letters only, independent of the locale; other bytes pass through, so a lookalike
  // letter outside ASCII does not match.
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  for (std::string_view listed : kReferenceNames) {
    if (upper == listed) return true;
  }
  return prefix_then_digits(upper, "GIT_CONFIG_KEY_") ||
         prefix_then_digits(upper, "GIT_CONFIG_VALUE_");
}

// Changes ASCII letters only, which leaves the validity of UTF-8 sequences as it was.
std::string with_case(std::string_view name, bool upper) {
  std::string out(name);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Compares two independent answers for the same name. Valid UTF-8 must be exactly what lossy_utf8
// leaves unchanged, and the scrub test must agree with the reference for arbitrary names.
void check_name(std::string_view name) {
  check(reference_is_utf8(name) == (ostrel::lossy_utf8(name) == name));
  check(ostrel::is_scrubbed_env_name(name) == reference_is_scrubbed(name));
}

// The bytes A, NUL, b, NUL, C give ("A", "b") and ("C", ""). Empty input still has one empty field
// and gives the pair ("", ""), which exercises the empty name.
ostrel::EnvPairs decode(std::string_view input) {
  ostrel::EnvPairs pairs;
  std::string_view fields[2];
  std::size_t taken = 0;
  while (true) {
    const std::size_t end = input.find('\0');
    // Without a further NUL, `end` is npos and substr takes all that is left; the loop ends below
    // after storing it.
    fields[taken++] = input.substr(0, end);
    if (taken == 2) {
      pairs.emplace_back(fields[0], fields[1]);
      taken = 0;
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  if (taken == 1) pairs.emplace_back(fields[0], "");
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ostrel::EnvPairs base = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  const ostrel::EnvPairs env = ostrel::build_git_env(base);

  // Built in input order with duplicates kept, so the comparison below also pins down order and
  // repetition.
  ostrel::EnvPairs expected;
  for (const auto& [name, value] : base) {
    check_name(name);
    // Random bytes seldom hit a listed name in a given case, so each name is also tried in all
    // upper and all lower case.
    check_name(with_case(name, true));
    check_name(with_case(name, false));
    // An empty name or one with an equals sign cannot be told apart again in a "name=value"
    // string, so such pairs must be dropped.
    const bool malformed = name.empty() || name.find('=') != std::string::npos;
    if (!malformed && !reference_is_scrubbed(name)) expected.emplace_back(name, value);
  }

  const std::size_t forced = ostrel::forced_git_env.size();
  // Comes first because the indexing and std::equal below rely on `env` having this exact length.
  check(forced == 5 && env.size() == expected.size() + forced);
  for (std::size_t i = 0; i < forced; ++i) {
    // The forced pairs must come last and in their listed order: with 3 kept pairs they sit at
    // indices 3 to 7.
    const auto& [name, value] = env[expected.size() + i];
    check(name == ostrel::forced_git_env[i].first && value == ostrel::forced_git_env[i].second);
  }
  check(std::equal(expected.begin(), expected.end(), env.begin()));
  // States the kept names' rules once more through is_scrubbed_env_name itself, without the
  // reference.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& name = env[i].first;
    check(!name.empty() && name.find('=') == std::string::npos);
    check(!ostrel::is_scrubbed_env_name(name));
  }
  return 0;
}
