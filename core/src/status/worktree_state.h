#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "status/path_list.h"

namespace ostrel {

// The summary of one successful read. Owns all its texts (UTF-8); refers to no buffer.
struct WorktreeState {
  std::uint32_t dirty_count = 0;      // counted entries: 1, 2, u and ?
  std::string status_fingerprint;     // SHA-256 of git's whole output, 64 lower-case hex
  PathList paths;                     // in output order; a rename adds its source after it
  std::optional<std::string> head;    // absent for "(initial)"
  std::optional<std::string> branch;  // absent for "(detached)"
};

}  // namespace ostrel
