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

namespace detail {

// The two paths behind sha256(), so tests and benchmarks can run both on the same input.
Sha256Digest sha256_portable(std::string_view bytes);
// Falls back to the portable path when has_accelerated_sha256() is false.
Sha256Digest sha256_accelerated(std::string_view bytes);
// True when this build has the x86 SHA path and the CPU has SHA, SSSE3 and SSE4.1.
bool has_accelerated_sha256();

// K of FIPS 180-4, shared by both block functions.
extern const std::uint32_t kSha256RoundConstants[64];

// Compresses `count` consecutive 64-byte blocks into `state` (eight words, a..h).
void sha256_blocks_portable(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
#if defined(__x86_64__)
// Needs SHA, SSSE3 and SSE4.1; only call when has_accelerated_sha256().
void sha256_blocks_x86(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
#endif

}  // namespace detail

}  // namespace ostrel
