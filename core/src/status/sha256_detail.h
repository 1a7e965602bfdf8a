#pragma once

// The two paths behind sha256() and their block functions: for sha256.cpp, sha256_x86.cpp,
// and the tests, fuzzer and benchmark that run both paths on the same input. Not for
// product code.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "status/sha256.h"

namespace ostrel {

namespace detail {

// The two paths behind sha256(), so tests and benchmarks can run both on the same input.
Sha256Digest sha256_portable(std::string_view bytes);
// Falls back to the portable path when has_accelerated_sha256() is false.
Sha256Digest sha256_accelerated(std::string_view bytes);
// True when this build has the x86 SHA path and the CPU has SHA, SSSE3 and SSE4.1.
bool has_accelerated_sha256();
// Whether CPUID leaf 1's ecx and leaf 7's ebx announce SSSE3, SSE4.1 and SHA, all that the
// x86 path uses.
bool sha_extensions_announced(std::uint32_t leaf1_ecx, std::uint32_t leaf7_ebx);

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
