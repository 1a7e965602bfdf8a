#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// SHA-256 of `output` exactly as given, as 64 lower-case hexadecimal characters.
// Reads `output` once in place. Pure, thread-safe, never throws beyond allocation failure.
std::string status_fingerprint(std::string_view output);

}  // namespace ostrel
