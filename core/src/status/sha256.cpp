/*
 * Computes SHA-256 digests, choosing between a portable block routine and an x86 one according to
 * what the processor reports. The entry points differ only in which block function they hand to
 * digest(), which owns the chaining state, the padding and the output byte order. A block function
 * just folds whole 64-byte blocks into the eight state words, so digest() can call it first on the
 * input itself and then on the padded tail. The processor check runs once and its answer is kept.
 */
#include "status/sha256_detail.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ostrel {

namespace detail {

// A namespace-scope const has internal linkage by default; extern makes the table linkable from
// other translation units.
extern const std::uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

using BlockFunction = void (*)(std::uint32_t*, const unsigned char*, std::size_t);

constexpr std::uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must stay within 1 to 31, since a shift by 32 is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Each byte is widened before shifting, so a top byte of 0x80 or more never lands in the sign bit
// of an int. Bytes 61 62 63 80 give 0x61626380 on any host.
inline std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool cpu_has_sha_extensions() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  // Saved because the next query overwrites ecx.
  const unsigned leaf1_ecx = ecx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return sha_extensions_announced(leaf1_ecx, ebx);
#else
  return false;
#endif
}

BlockFunction accelerated_blocks() {
#if defined(__x86_64__)
  if (has_accelerated_sha256()) return sha256_blocks_x86;
#endif
  return sha256_blocks_portable;
}

// Full blocks straight from the input; only the padded tail goes through a local buffer.
Sha256Digest digest(BlockFunction blocks, std::string_view bytes) {
  std::uint32_t state[8];
  std::memcpy(state, kInitialState, sizeof state);

  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t full_blocks = bytes.size() / 64;
  if (full_blocks != 0) blocks(state, data, full_blocks);

  unsigned char tail[128] = {};
  const std::size_t rest = bytes.size() % 64;
  // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (rest != 0) std::memcpy(tail, data + full_blocks * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and the 8-byte length need nine bytes after the rest: 55 + 9 fills one block
  // exactly, while 56 needs a second.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) << 3;
  for (int i = 0; i < 8; ++i) {
    // Big-endian, lowest byte last: a 3-byte input has 24 bits, so tail[63] becomes 24.
    tail[tail_size - 1 - i] = static_cast<unsigned char>(bit_length >> (8 * i));
  }
  blocks(state, tail, tail_size / 64);

  Sha256Digest out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
  }
  return out;
}

}  // namespace

bool sha_extensions_announced(std::uint32_t leaf1_ecx, std::uint32_t leaf7_ebx) {
  constexpr std::uint32_t kSsse3 = 1u << 9;
  constexpr std::uint32_t kSse41 = 1u << 19;
  constexpr std::uint32_t kSha = 1u << 29;
  return (leaf1_ecx & kSsse3) != 0 && (leaf1_ecx & kSse41) != 0 && (leaf7_ebx & kSha) != 0;
}

// A count of zero leaves the state unchanged. Sums wrap modulo 2^32, as the algorithm requires.
void sha256_blocks_portable(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
  for (; count != 0; --count, blocks += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t choose = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + choose + kSha256RoundConstants[t] + w[t];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + majority;
      // The shift runs from h down so each variable is read before it is overwritten; e takes the
      // old d before d takes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

bool has_accelerated_sha256() {
  // Initialisation of a local static is thread-safe, so concurrent first callers are fine.
  static const bool available = cpu_has_sha_extensions();
  return available;
}

Sha256Digest sha256_portable(std::string_view bytes) {
  return digest(sha256_blocks_portable, bytes);
}

// Falls back to the portable routine where the extensions are absent, so it works on every
// processor.
Sha256Digest sha256_accelerated(std::string_view bytes) {
  return digest(accelerated_blocks(), bytes);
}

}  // namespace detail

Sha256Digest sha256(std::string_view bytes) {
  static const detail::BlockFunction blocks = detail::accelerated_blocks();
  return detail::digest(blocks, bytes);
}

}  // namespace ostrel
