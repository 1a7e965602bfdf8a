#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of `bytes`, read once in place. Uses the CPU's SHA extensions when
// it has them (detected once per process). Pure, thread-safe, never throws.
Sha256Digest sha256(std::string_view bytes);

}  // namespace ostrel
